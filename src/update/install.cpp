#include "update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "update/install_detail.hpp"

namespace quorvel::update {
namespace install_detail {
namespace fs = std::filesystem;

// Candidates in order of preference: the temporary directory, the user's cache, the executable's
// own folder. The order matters to stage_appimage, which takes the first one on the AppImage's
// mount; the executable's folder comes last as the likeliest to qualify.
std::vector<fs::path> scratch_bases(const fs::path& executable_path) {
  std::vector<fs::path> bases;
  bases.push_back(base::temp_dir());

  // A relative XDG_CACHE_HOME is ignored in favour of .cache in the home directory; with neither,
  // the list has two entries.
  const auto cache = base::env("XDG_CACHE_HOME");
  if (cache && fs::path(*cache).is_absolute())
    bases.emplace_back(*cache);
  else if (auto home = base::home_dir())
    bases.push_back(*home / ".cache");

  fs::path parent = executable_path.parent_path();
  bases.push_back(parent.empty() ? fs::path(".") : parent);
  for (auto& dir : bases) {
    std::error_code ec;
    if (auto absolute = fs::absolute(dir, ec); !ec) dir = std::move(absolute);
  }
  return bases;
}

// No lock is taken on BASE itself: any user who may read a folder may lock
// it, and so hold back every update. Only the new directory is locked, which
// is owner-only from its first instant, and never with a wait: a lock held
// there is a search for leftovers that took it for one, so another name is
// tried.
Result<ScratchDir> ScratchDir::create(const fs::path& base, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    while (name.size() < prefix.size() + scratch_random_length) {
      std::array<unsigned char, 16> random{};
      if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return fail(os_error("cannot get random bytes for a directory in", base, errno));
      for (unsigned char byte : random) {
        // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
        if (byte < 248 && name.size() < prefix.size() + scratch_random_length)
          name += scratch_alphabet[byte % scratch_alphabet.size()];
      }
    }
    fs::path dir = base / name;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(os_error("cannot create directory", dir, errno));
    }
    auto undo = [&](std::string_view what, int err) {
      ::rmdir(dir.c_str());
      return fail(os_error(what, dir, err));
    };
    // The mask may have taken the owner's own bits.
    if (::chmod(dir.c_str(), 0700) != 0) return undo("cannot set the permissions of", errno);
    base::UniqueFd lock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) return undo("cannot open", errno);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // that search removes it
      return undo("cannot lock", errno);
    }
    // Taken for a leftover between mkdir and flock and removed meanwhile: the
    // lock is on a directory that no longer has this name.
    struct stat locked {}, named {};
    if (::fstat(lock.get(), &locked) != 0) return undo("cannot read the metadata of", errno);
    if (::lstat(dir.c_str(), &named) != 0 || named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) continue;
    return ScratchDir(std::move(dir), std::move(lock));
  }
  return fail(os_error("cannot create a directory in", base, EEXIST));
}

ScratchDir::~ScratchDir() {
  if (dir_.empty()) return;
  // A destructor has nobody to report to; whatever could not be deleted is left for a later
  // remove_stale_scratch.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void remove_stale_scratch(const std::vector<fs::path>& bases) {
  for (const auto& base : bases) {
    base::UniqueFd listing(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) continue;
    const int copy = ::dup(listing.get());
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
      if (copy >= 0) ::close(copy);
      continue;
    }
    // Each lock is held until its directory is gone, so that a run making a
    // directory of that name meanwhile sees it held and picks another.
    std::vector<std::pair<std::string, base::UniqueFd>> stale;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!is_scratch_name(name)) continue;
      struct stat st {};
      if (::fstatat(listing.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      base::UniqueFd held(::openat(listing.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A live run holds its lock; a run that is gone holds nothing.
      if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) stale.emplace_back(name, std::move(held));
    }
    ::closedir(dir);
    for (const auto& [name, held] : stale) {
      std::error_code ignored;
      fs::remove_all(base / name, ignored);
    }
  }
}

// The mode is set before the flush so that one fsync covers both content and permissions.
Result<void> seal_file(int fd, const fs::path& path, mode_t mode, bool synced) {
  if (::fchmod(fd, mode) != 0) return fail(os_error("cannot set the permissions of", path, errno));
  if (synced && ::fsync(fd) != 0) return fail(os_error("cannot flush", path, errno));
  return {};
}

// DIR is taken by value: on failure it is destroyed here and its directory goes too, on success it
// moves into the Stage. The file is opened for reading as well because its first bytes are read
// back before installation.
Result<Stage> make_stage(ScratchDir dir, std::string_view name) {
  fs::path path = dir.path() / name;
  base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(os_error("cannot create", path, errno));
  if (::fchmod(file.get(), 0600) != 0) return fail(os_error("cannot set the permissions of", path, errno));
  return Stage{std::move(dir), std::move(file), std::move(path), 0};
}

namespace {

// Claims room up to the declared size in steps, ahead of the bytes written.
Result<void> claim_room(Stage& stage, std::uint64_t upto) {
  if (stage.expected == 0 || stage.claimed >= stage.expected || upto <= stage.claimed) return {};
  const std::uint64_t end = std::min(stage.expected, std::max(upto, stage.claimed + claim_step));
  if (::fallocate(stage.file.get(), 0, static_cast<off_t>(stage.claimed),
                  static_cast<off_t>(end - stage.claimed)) == 0) {
    stage.claimed = end;
    return {};
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
    // File systems without it simply write.
    stage.expected = 0;
    return {};
  }
  return fail(os_error("cannot reserve space for", stage.path, errno));
}

}  // namespace

Result<void> append_to(Stage& stage, std::span<const std::uint8_t> bytes) {
  TRY(claim_room(stage, stage.size + bytes.size()));
  // Starting the write-back of every few MiB at once lets the device work
  // while more arrives, so the final flush has little left to do.
  constexpr std::uint64_t write_back = std::uint64_t{8} << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(stage.file.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(stage.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot write", stage.path, errno));
    }
    const std::uint64_t before = stage.size;
    stage.size += static_cast<std::uint64_t>(n);
    done += static_cast<std::size_t>(n);
    if (before / write_back != stage.size / write_back)
      ::sync_file_range(stage.file.get(), static_cast<off_t>(before / write_back * write_back),
                        static_cast<off_t>(write_back), SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

}  // namespace install_detail

namespace {
constexpr std::array<std::uint8_t, 21> deb_magic{'!', '<', 'a', 'r', 'c', 'h', '>', '\n', 'd', 'e', 'b', 'i', 'a',
                                                'n', '-', 'b', 'i', 'n', 'a', 'r', 'y'};
constexpr std::array<std::uint8_t, 4> rpm_magic{0xED, 0xAB, 0xEE, 0xDB};

bool begins_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

// The package manager of KIND. Every kind without one, an unknown one
// included, is treated as the AppImage.
const PackageManager* manager_of(PackageKind kind) {
  const auto* entry = find_kind(kind);
  return entry && entry->installer ? &*entry->installer : nullptr;
}

// A deb longer than 20 bytes that begins with its 21 magic bytes, an rpm
// longer than 96 bytes that begins with its 4; HEAD holds the first bytes.
Result<void> check_kind(PackageKind kind, std::span<const std::uint8_t> head, std::uint64_t size) {
  // The size is tested apart from HEAD because HEAD may hold just the first 21 bytes, too few to
  // show that an rpm exceeds 96. Other kinds pass unchecked.
  if (kind == PackageKind::deb && (size <= 20 || !begins_with(head, deb_magic)))
    return fail("invalid updater binary format");
  if (kind == PackageKind::rpm && (size <= 96 || !begins_with(head, rpm_magic)))
    return fail("invalid updater binary format");
  return {};
}
}  // namespace

namespace {

// The scratch folders of the packages staged and not being installed, which
// the exit path removes.
struct Staged {
  std::mutex lock;
  std::set<std::filesystem::path> folders;
  bool abandoned = false;
};
Staged& staged() {
  static Staged* all = new Staged;  // never destroyed: the exit path may run late
  return *all;
}

void forget(const install_detail::Stage* stage) {
  if (!stage) return;
  std::lock_guard guard(staged().lock);
  staged().folders.erase(stage->dir.path());
}

}  // namespace

void abandon_staged_packages() {
  std::lock_guard guard(staged().lock);
  staged().abandoned = true;
  for (const auto& folder : staged().folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  staged().folders.clear();
}

StagedPackage::StagedPackage(std::unique_ptr<install_detail::Stage> stage) : stage_(std::move(stage)) {}
StagedPackage::StagedPackage(StagedPackage&&) noexcept = default;
StagedPackage& StagedPackage::operator=(StagedPackage&& other) noexcept {
  if (this != &other) {
    forget(stage_.get());
    stage_ = std::move(other.stage_);
  }
  return *this;
}
StagedPackage::~StagedPackage() { forget(stage_.get()); }

Result<StagedPackage> StagedPackage::create(PackageKind kind, const std::filesystem::path& executable_path) {
  using namespace install_detail;
  if (std::lock_guard guard(staged().lock); staged().abandoned) return fail("the application is exiting");
  remove_stale_scratch(scratch_bases(executable_path));
  const PackageManager* manager = manager_of(kind);
  auto stage = std::make_unique<Stage>(
      TRY(manager ? stage_privileged(executable_path, *manager) : stage_appimage(executable_path)));
  std::lock_guard guard(staged().lock);
  if (staged().abandoned) return fail("the application is exiting");
  staged().folders.insert(stage->dir.path());
  return StagedPackage(std::move(stage));
}

Result<void> StagedPackage::reserve(std::uint64_t total) {
  stage_->expected = total;
  return install_detail::claim_room(*stage_, std::min(total, install_detail::claim_step));
}

Result<void> StagedPackage::append(std::span<const std::uint8_t> bytes) { return install_detail::append_to(*stage_, bytes); }
Result<void> StagedPackage::clear() {
  if (::ftruncate(stage_->file.get(), 0) != 0) return fail(os_error("cannot write", stage_->path, errno));
  stage_->size = stage_->expected = stage_->claimed = 0;
  return {};
}

Result<void> StagedPackage::written_elsewhere(std::uint64_t size) {
  struct stat st {};
  if (::fstat(stage_->file.get(), &st) != 0)
    return fail(os_error("cannot read the metadata of", stage_->path, errno));
  if (static_cast<std::uint64_t>(st.st_size) < size)
    return fail("the downloaded package " + stage_->path.string() + " is shorter than its download reported");
  stage_->size = size;
  stage_->expected = stage_->claimed = 0;
  return {};
}

std::uint64_t StagedPackage::size() const { return stage_->size; }
const std::filesystem::path& StagedPackage::folder() const { return stage_->dir.path(); }
const std::filesystem::path& StagedPackage::path() const { return stage_->path; }
int StagedPackage::fd() const { return stage_->file.get(); }

Result<void> install(StagedPackage package, const std::filesystem::path& executable_path, PackageKind kind) {
  using namespace install_detail;
  // Once the installation has the package, the exit path leaves its folder
  // to it.
  forget(package.stage_.get());
  Stage& stage = *package.stage_;
  // What fallocate claimed beyond the body is not part of the package.
  if (::ftruncate(stage.file.get(), static_cast<off_t>(stage.size)) != 0)
    return fail(os_error("cannot write", stage.path, errno));
  std::array<std::uint8_t, deb_magic.size()> head{};
  const ssize_t got = ::pread(stage.file.get(), head.data(), head.size(), 0);
  if (got < 0) return fail(os_error("cannot read", stage.path, errno));
  TRY(check_kind(kind, std::span(head.data(), static_cast<std::size_t>(got)), stage.size));
  if (const PackageManager* manager = manager_of(kind)) {
    TRY(check_package_platform(kind, stage.file.get(), stage.path));
    return install_privileged(stage, *manager);
  }
  return replace_appimage(stage, executable_path);
}

Result<void> install(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path,
                     PackageKind kind) {
  // A package of the wrong kind is refused before anything is written.
  TRY(check_kind(kind, package, package.size()));
  // From here the in-memory package takes the same path as a downloaded one, including a second
  // kind check on the staged file.
  auto staged = TRY(StagedPackage::create(kind, executable_path));
  TRY(staged.reserve(package.size()));
  TRY(staged.append(package));
  return install(std::move(staged), executable_path, kind);
}

}  // namespace quorvel::update
