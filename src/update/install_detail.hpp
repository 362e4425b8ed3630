#pragma once
// Pieces shared by the two installation paths (install.cpp,
// install_appimage.cpp, install_privileged.cpp). Not part of the interface.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "update/package_kind.hpp"
#include "update/scratch_name.hpp"

namespace quorvel::update::install_detail {

// The base directories a scratch directory may go into, in the order they are
// tried: the system temporary directory, the user's cache directory (left out
// without a home directory), the directory of the executable path. Absolute,
// so that no path made from them can read as a command-line option.
std::vector<std::filesystem::path> scratch_bases(const std::filesystem::path& executable_path);

// The prefixes of the scratch directories of the three kinds of installation
// (scratch_name.hpp).
using update::appimage_scratch_prefix;
using update::deb_scratch_prefix;
using update::rpm_scratch_prefix;

// The scratch directory of one run: PREFIX followed by six random letters and
// digits, owner-only (0700) whatever the file-creation mask. It is locked
// (flock) for as long as it lives, which is how a later run tells it from the
// leftover of a run that ended without removing it (killed, or the
// application closed while it installed). Removed with all in it when it goes
// out of scope, then unlocked.
class ScratchDir {
 public:
  static Result<ScratchDir> create(const std::filesystem::path& base, std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : dir_(std::move(other.dir_)), lock_(std::move(other.lock_)) {
    other.dir_.clear();
  }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  ScratchDir(std::filesystem::path dir, base::UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  std::filesystem::path dir_;
  base::UniqueFd lock_;
};

// Removes from each of BASES the scratch directories of this user (any of the
// three prefixes) that no live run holds locked.
void remove_stale_scratch(const std::vector<std::filesystem::path>& bases);

// Sets exactly MODE on the open file FD at PATH and, if SYNCED, flushes it to
// the device.
Result<void> seal_file(int fd, const std::filesystem::path& path, mode_t mode, bool synced = true);

// A staged package: its scratch folder and its file, open for reading and
// writing, owner-only whatever the file-creation mask.
struct Stage {
  ScratchDir dir;
  base::UniqueFd file;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t expected = 0;  // the size declared for the package, if any
  std::uint64_t claimed = 0;   // bytes of the file's room claimed so far
};

// Room on the disk is claimed this far at most ahead of the bytes written, so
// that a declared size, checked by nothing yet, claims no more than this.
inline constexpr std::uint64_t claim_step = std::uint64_t{8} << 20;

// Creates the package file NAME in DIR.
Result<Stage> make_stage(ScratchDir dir, std::string_view name);

// Writes BYTES at the end of the stage's file.
Result<void> append_to(Stage& stage, std::span<const std::uint8_t> bytes);

// A scratch folder on the mount of EXECUTABLE_PATH, holding a second name for
// the old file and the empty package file.
Result<Stage> stage_appimage(const std::filesystem::path& executable_path);

Result<void> replace_appimage(Stage& stage, const std::filesystem::path& executable_path);

// The first scratch folder candidate in which the package file can be made.
Result<Stage> stage_privileged(const std::filesystem::path& executable_path, const PackageManager& manager);

Result<void> install_privileged(Stage& stage, const PackageManager& manager);

// The program FD (at PATH) is an AppImage for this machine: an ELF program of
// this one's class, byte order and architecture, with the AppImage type-2
// magic ("AI" 2 at offset 8).
Result<void> check_appimage_platform(int fd, const std::filesystem::path& path);

// A .deb or .rpm in FD (at PATH) names this machine's architecture, or all
// (noarch). Nothing to check for another KIND.
Result<void> check_package_platform(PackageKind kind, int fd, const std::filesystem::path& path);

}  // namespace quorvel::update::install_detail
