#pragma once
// Installing a verified update package in the way that fits how the running
// program was packaged: the AppImage file is swapped in place; a .deb or .rpm
// goes to the system package manager with administrator rights.
//
// The package is staged first: its file lies in the scratch folder of the
// installation (owner-only, on the AppImage's own file system for the
// AppImage), where the download writes it as it arrives; the installation
// then takes it from there without another copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "update/package_kind.hpp"

namespace quorvel::update {

namespace install_detail {
struct Stage;
}

// A package file in the scratch folder of its installation. The folder, and
// the file with it, go when this does, unless the installation took the file.
class StagedPackage {
 public:
  // The scratch folder of an installation of KIND over EXECUTABLE_PATH, with
  // an empty package file in it. Leftover scratch folders of runs that are no
  // longer alive are removed first.
  static Result<StagedPackage> create(PackageKind kind, const std::filesystem::path& executable_path);

  StagedPackage(StagedPackage&&) noexcept;
  StagedPackage& operator=(StagedPackage&&) noexcept;
  ~StagedPackage();

  // The package's declared size: room for it is claimed in bounded steps
  // ahead of the bytes as they arrive, where the file system can, and never
  // beyond it.
  Result<void> reserve(std::uint64_t total);
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Empties the file again, for another attempt.
  Result<void> clear();
  // The package is the first SIZE bytes of the file, as another process that
  // wrote them through fd() reports; refused when the file is shorter.
  Result<void> written_elsewhere(std::uint64_t size);
  std::uint64_t size() const;
  // The scratch folder.
  const std::filesystem::path& folder() const;
  const std::filesystem::path& path() const;
  int fd() const;  // open for reading and writing

 private:
  friend Result<void> install(StagedPackage package, const std::filesystem::path& executable_path, PackageKind kind);
  explicit StagedPackage(std::unique_ptr<install_detail::Stage> stage);
  std::unique_ptr<install_detail::Stage> stage_;
};

// Removes the scratch folders of every package that is staged and not being
// installed (a download not finished, or one not yet installed), and lets no
// new one be staged: the application is exiting, and its worker threads end
// with the process, so nothing else would remove them.
void abandon_staged_packages();

// PACKAGE must already have passed signature verification, and have been
// staged for the same KIND and EXECUTABLE_PATH. For the AppImage path,
// EXECUTABLE_PATH holds at every instant either the complete old or the
// complete new file, and after a failure it holds the old one.
Result<void> install(StagedPackage package, const std::filesystem::path& executable_path, PackageKind kind);

// The same for a package in memory: checked for its kind, staged, installed.
Result<void> install(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path,
                     PackageKind kind);

}  // namespace quorvel::update
