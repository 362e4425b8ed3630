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
// without a home directory), the directory of the executable path.
std::vector<std::filesystem::path> scratch_bases(const std::filesystem::path& executable_path);

// Creates BASE/PREFIX followed by six random letters and digits with MODE
// (the file-creation mask applies).
Result<std::filesystem::path> make_scratch_dir(const std::filesystem::path& base, std::string_view prefix,
                                               mode_t mode);

// Removes the directory tree when it goes out of scope, unless kept.
class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ScratchDir(ScratchDir&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return dir_; }
  // Leaves the directory and all in it on disk.
  void keep() { dir_.clear(); }

 private:
  std::filesystem::path dir_;
};

enum class Durability {
  // Created with MODE under the file-creation mask, closed.
  plain,
  // Created owner-only, given exactly MODE once written, flushed to the device.
  exact_mode_synced,
};

// Creates PATH (which must not exist) and writes DATA to it. On failure the
// partial file is removed.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode,
                            Durability durability);

// Sets exactly MODE on the open file FD at PATH and flushes it to the device.
Result<void> seal_file(int fd, const std::filesystem::path& path, mode_t mode);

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
