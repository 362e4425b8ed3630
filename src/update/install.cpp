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
#include <cstring>
#include <optional>
#include <system_error>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "update/install_detail.hpp"

namespace quorvel::update {
namespace install_detail {
namespace fs = std::filesystem;

Error os_error(std::string_view what, const fs::path& path, int err) {
  std::string message(what);
  if (!path.empty()) message += " " + path.string();
  message += ": ";
  message += base::os_message(err);
  return Error{std::move(message)};
}

std::vector<fs::path> scratch_bases(const fs::path& executable_path) {
  std::vector<fs::path> bases;
  bases.push_back(base::temp_dir());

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

namespace {

constexpr std::string_view scratch_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t scratch_random_length = 6;

// Held while a scratch directory is made and locked in BASE, and while BASE is
// searched for stale ones, so that a search never takes a directory that was
// just made and not yet locked for one that nobody holds. Nothing when BASE
// cannot be opened (a folder that may be written but not read): then it
// cannot be searched either.
class BaseLock {
 public:
  explicit BaseLock(const fs::path& base) : fd_(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

bool is_scratch_name(std::string_view name) {
  for (std::string_view prefix : {appimage_scratch_prefix, deb_scratch_prefix, rpm_scratch_prefix}) {
    if (name.size() != prefix.size() + scratch_random_length || !name.starts_with(prefix)) continue;
    return name.substr(prefix.size()).find_first_not_of(scratch_alphabet) == std::string_view::npos;
  }
  return false;
}

}  // namespace

Result<ScratchDir> ScratchDir::create(const fs::path& base, std::string_view prefix) {
  const BaseLock guard(base);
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
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return undo("cannot lock", errno);
    return ScratchDir(std::move(dir), std::move(lock));
  }
  return fail(os_error("cannot create a directory in", base, EEXIST));
}

ScratchDir::~ScratchDir() {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void remove_stale_scratch(const std::vector<fs::path>& bases) {
  for (const auto& base : bases) {
    const BaseLock guard(base);
    if (guard.fd() < 0) continue;
    const int listing = ::dup(guard.fd());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      continue;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!is_scratch_name(name)) continue;
      struct stat st {};
      if (::fstatat(guard.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      base::UniqueFd held(::openat(guard.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A live run holds its lock; a run that is gone holds nothing.
      if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) stale.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) {
      std::error_code ignored;
      fs::remove_all(base / name, ignored);
    }
  }
}

Result<void> seal_file(int fd, const fs::path& path, mode_t mode, bool synced) {
  if (::fchmod(fd, mode) != 0) return fail(os_error("cannot set the permissions of", path, errno));
  if (synced && ::fsync(fd) != 0) return fail(os_error("cannot flush", path, errno));
  return {};
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            Durability durability) {
  const bool synced = durability == Durability::synced;
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(os_error("cannot create", path, errno));
  const int fd = file.get();
  auto fail_with = [&](std::string_view what, int err) -> Result<void> {
    file.reset();
    ::unlink(path.c_str());
    return fail(os_error(what, path, err));
  };
  // Claiming the space first turns a full disk into an error before any byte
  // is written; file systems without it simply write.
  if (!data.empty()) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(data.size())) != 0 && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EINVAL)
      return fail_with("cannot reserve space for", errno);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t slice = std::min<std::size_t>(data.size() - done, std::size_t{8} << 20);
    const ssize_t n = ::write(fd, data.data() + done, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with("cannot write", errno);
    }
    // Starting the write-back of each slice at once lets the device work
    // while the next one is copied, so the final flush has little left to do.
    if (synced) ::sync_file_range(fd, static_cast<off_t>(done), n, SYNC_FILE_RANGE_WRITE);
    done += static_cast<std::size_t>(n);
  }
  if (auto sealed = seal_file(fd, path, mode, synced); !sealed) {
    file.reset();
    ::unlink(path.c_str());
    return sealed;
  }
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(os_error("cannot write", path, err));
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

// A package for a package manager starts as its format says.
bool well_formed(PackageKind kind, std::span<const std::uint8_t> package) {
  switch (kind) {
    case PackageKind::deb: return package.size() > 20 && begins_with(package, deb_magic);
    case PackageKind::rpm: return package.size() > 96 && begins_with(package, rpm_magic);
    default: return false;
  }
}
}  // namespace

Result<void> install(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path,
                     PackageKind kind) {
  using namespace install_detail;
  const auto* entry = find_kind(kind);
  // Every kind without a package manager, an unknown one included, is
  // treated as the AppImage.
  if (!entry || !entry->installer) return replace_appimage(package, executable_path);
  if (!well_formed(kind, package)) return fail("invalid updater binary format");
  return install_privileged(package, executable_path, *entry->installer);
}

}  // namespace quorvel::update
