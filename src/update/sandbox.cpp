#include "update/sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/fd.hpp"
#include "base/start.hpp"

// The build machine's kernel headers may be older than the kernel the
// program runs on; these values are fixed by the kernel's ABI.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;

// Only the rights that change the file system are handled: a right the
// ruleset does not handle stays allowed everywhere, which keeps reading and
// executing (the C library, certificates, the old AppImage) untouched.
// Device ioctls go with them, as a device opened anew could be written
// through one.
std::uint64_t write_rights(long abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                         LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;
  // A kernel refuses a ruleset naming a right newer than it; what an older
  // ABI cannot restrict stays allowed there (with ABI 1, moving a file
  // between folders is refused whatever the rules).
  switch (abi) {
    case 1:
      rights &= ~LANDLOCK_ACCESS_FS_REFER;
      [[fallthrough]];
    case 2:
      rights &= ~LANDLOCK_ACCESS_FS_TRUNCATE;
      [[fallthrough]];
    case 3:
    case 4:
      rights &= ~LANDLOCK_ACCESS_FS_IOCTL_DEV;
      break;
    default:
      break;
  }
  return rights;
}

std::unexpected<Error> failure(std::string_view what, int err) {
  return fail(os_error("cannot restrict writing: " + std::string(what), err));
}

// A thread that exists now would stay unrestricted.
Result<void> single_threaded() {
  // Without /proc there is nothing to count; the caller's word stands.
  if (!base::only_the_starting_threads())
    return fail("cannot restrict writing: the process runs " + std::to_string(base::running_threads()) +
                " threads, and only the calling one would be restricted");
  return {};
}

// FOLDER_FD < 0: no folder.
Result<WriteRestriction> restrict_writes(int folder_fd) {
  TRY(single_threaded());
  if (folder_fd >= 0) {
    struct stat status {};
    if (fstat(folder_fd, &status) != 0) return failure("the folder", errno);
    if (!S_ISDIR(status.st_mode)) return failure("the folder", ENOTDIR);
  }
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return WriteRestriction{};
    return failure("the Landlock version", errno);
  }
  const std::uint64_t rights = write_rights(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = rights;
  base::UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset.valid()) return failure("a ruleset", errno);
  if (folder_fd >= 0) {
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = folder_fd;
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
      return failure("the folder's rule", errno);
  }
  // Landlock requires it of a process without CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure("no new privileges", errno);
  if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return failure("the ruleset", errno);
  return WriteRestriction{static_cast<int>(abi)};
}

}  // namespace

Result<WriteRestriction> restrict_writes_to(const fs::path& folder) {
  base::UniqueFd fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure(folder.string(), errno);
  return restrict_writes(fd.get());
}

Result<WriteRestriction> restrict_writes_to(int folder_fd) {
  if (folder_fd < 0) return failure("the folder", EBADF);
  return restrict_writes(folder_fd);
}

Result<WriteRestriction> forbid_writes() { return restrict_writes(-1); }

}  // namespace quorvel::update
