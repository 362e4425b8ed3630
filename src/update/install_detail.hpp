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

namespace quorvel::update::install_detail {

// "WHAT PATH: strerror(ERR)".
Error os_error(std::string_view what, const std::filesystem::path& path, int err);

// The base directories a scratch directory may go into, in the order they are
// tried: the system temporary directory, the user's cache directory (left out
// without a home directory), the directory of the executable path. Absolute,
// so that no path made from them can read as a command-line option.
std::vector<std::filesystem::path> scratch_bases(const std::filesystem::path& executable_path);

// Creates BASE/PREFIX followed by six random letters and digits, owner-only
// (0700) whatever the file-creation mask.
Result<std::filesystem::path> make_scratch_dir(const std::filesystem::path& base, std::string_view prefix);

// Removes the directory tree when it goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ScratchDir(ScratchDir&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

enum class Durability {
  plain,   // closed
  synced,  // flushed to the device before it is closed
};

// Creates PATH (which must not exist) owner-only, writes DATA to it and gives
// it exactly MODE, whatever the file-creation mask. On failure the partial
// file is removed.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            Durability durability);

// Sets exactly MODE on the open file FD at PATH and, if SYNCED, flushes it to
// the device.
Result<void> seal_file(int fd, const std::filesystem::path& path, mode_t mode, bool synced = true);

Result<void> replace_appimage(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path);

struct PackageManager {
  std::string_view tool;          // "dpkg"
  std::string_view option;        // "-i"
  std::string_view file_name;     // "package.deb"
  std::string_view scratch_prefix;
};

Result<void> install_privileged(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path,
                                const PackageManager& manager);

}  // namespace quorvel::update::install_detail
