// Replacing the AppImage file. The new file is written completely in a scratch
// folder on the old one's mount (as it is downloaded) and swapped in with one
// rename, so the executable path never holds a partial file, even if the
// process is killed halfway.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/fd.hpp"
#include "update/install_detail.hpp"

namespace quorvel::update::install_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view backup_name = "current_app.AppImage";
constexpr std::string_view staged_name = "next.AppImage";
constexpr std::string_view unpacked_name = "unpacked.AppImage";
constexpr std::string_view not_in_archive = "binary for the current target not found in the archive";

bool is_gzip(std::span<const std::uint8_t> head) {
  return head.size() >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08;
}

// The last path component has a dot that is not its first character, and the
// text after its last dot is exactly "AppImage".
bool names_appimage(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  return dot != std::string_view::npos && dot > 0 && path.substr(dot + 1) == "AppImage";
}

// The bits a new AppImage may have: never set-id bits, never write for group
// or others; and its owner must be able to run it.
Result<mode_t> appimage_mode(mode_t bits) {
  const mode_t mode = bits & 0755;
  if ((mode & S_IXUSR) == 0) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return fail(std::string("the new AppImage would not be executable by its owner (mode ") + text + ")");
  }
  return mode;
}

constexpr std::string_view empty_appimage = "the new AppImage is empty";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_failure(archive* a, const fs::path& target) {
  if (const char* text = archive_error_string(a)) return Error{std::string("cannot unpack ") + target.string() + ": " + text};
  return os_error("cannot unpack", target, archive_errno(a));
}

// Unpacks the first regular-file entry named *.AppImage to TARGET with the
// entry's permission bits, streaming from the in-memory archive. Entries that
// cannot be read are passed over; an unreadable stream ends the search.
Result<void> unpack_appimage(int package, const fs::path& target) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail("cannot read the archive: out of memory");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (::lseek(package, 0, SEEK_SET) != 0) return fail(os_error("cannot read", target.parent_path(), errno));
  if (archive_read_open_fd(a, package, 1 << 16) != ARCHIVE_OK) return fail(std::string(not_in_archive));

  for (int retries = 0;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF || status == ARCHIVE_FATAL) break;
    if (status == ARCHIVE_RETRY) {
      if (++retries > 64) break;
      continue;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);
    if (!name || !names_appimage(name)) continue;
    // Only a file's own content may become the program: a link or a device
    // that happens to carry the name does not qualify.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const mode_t mode = TRY(appimage_mode(archive_entry_perm(entry) & 0777));

    base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(os_error("cannot create", target, errno));
    if (archive_read_data_into_fd(a, out.get()) != ARCHIVE_OK) return fail(archive_failure(a, target));
    struct stat written {};
    if (::fstat(out.get(), &written) != 0) return fail(os_error("cannot read the metadata of", target, errno));
    if (written.st_size == 0) return fail(std::string(empty_appimage));
    TRY(seal_file(out.get(), target, mode));
    if (::close(out.release()) != 0) return fail(os_error("cannot write", target, errno));
    return {};
  }
  return fail(std::string(not_in_archive));
}

bool hard_links_unsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Best effort: the rename is made; whether the directory entry is on the
// device yet changes nothing about the outcome.
void flush_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

Result<Stage> stage_appimage(const fs::path& executable_path) {
  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0)
    return fail(os_error("cannot read the metadata of", executable_path, errno));

  // Renaming only works within one mount of one file system. Equal device
  // numbers show the file system; a second name for the old file, made with
  // link() without moving it, shows the mount as well (a bind mount of the
  // same file system gives EXDEV). That name is the backup: the executable
  // path keeps the old file until the rename of the new one replaces it in
  // one step.
  //
  // A base that takes no directory (missing, read-only) is passed over; the
  // error is told only when no base took one.
  std::optional<Error> not_created;
  bool created_any = false;
  for (const auto& base : scratch_bases(executable_path)) {
    auto made = ScratchDir::create(base, appimage_scratch_prefix);
    if (!made) {
      if (!not_created) not_created = std::move(made.error());
      continue;
    }
    created_any = true;
    ScratchDir candidate = std::move(*made);
    struct stat dir_stat {};
    if (::stat(candidate.path().c_str(), &dir_stat) != 0)
      return fail(os_error("cannot read the metadata of", candidate.path(), errno));
    if (dir_stat.st_dev != current.st_dev) continue;
    const fs::path backup = candidate.path() / backup_name;
    if (::link(executable_path.c_str(), backup.c_str()) != 0) {
      if (errno == EXDEV) continue;
      if (!hard_links_unsupported(errno)) return fail(os_error("cannot keep a backup of", executable_path, errno));
    }
    return make_stage(std::move(candidate), staged_name);
  }
  if (!created_any && not_created) return fail(std::move(*not_created));
  return fail("temp directory is not on the same mount point as the AppImage");
}

Result<void> replace_appimage(Stage& stage, const fs::path& executable_path) {
  if (stage.size == 0) return fail(std::string(empty_appimage));
  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0)
    return fail(os_error("cannot read the metadata of", executable_path, errno));

  std::array<std::uint8_t, 3> head{};
  const ssize_t got = ::pread(stage.file.get(), head.data(), head.size(), 0);
  if (got < 0) return fail(os_error("cannot read", stage.path, errno));
  fs::path replacement = stage.path;
  if (is_gzip(std::span(head.data(), static_cast<std::size_t>(got)))) {
    replacement = stage.dir.path() / unpacked_name;
    TRY(unpack_appimage(stage.file.get(), replacement));
    base::UniqueFd unpacked(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC));
    if (!unpacked.valid()) return fail(os_error("cannot read", replacement, errno));
    TRY(check_appimage_platform(unpacked.get(), replacement));
  } else {
    const mode_t mode = TRY(appimage_mode(current.st_mode & 07777));
    TRY(check_appimage_platform(stage.file.get(), stage.path));
    TRY(seal_file(stage.file.get(), stage.path, mode));
  }

  if (::rename(replacement.c_str(), executable_path.c_str()) != 0)
    return fail(os_error("cannot replace", executable_path, errno));

  fs::path parent = executable_path.parent_path();
  flush_dir(parent.empty() ? fs::path(".") : parent);
  return {};
}

}  // namespace quorvel::update::install_detail
