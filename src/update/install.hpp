#pragma once
// Installing a verified update package in the way that fits how the running
// program was packaged: the AppImage file is swapped in place; a .deb or .rpm
// goes to the system package manager with administrator rights.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.hpp"
#include "update/package_kind.hpp"

namespace quorvel::update {

// PACKAGE must already have passed signature verification. For the AppImage
// path, EXECUTABLE_PATH holds at every instant either the complete old or the
// complete new file, and after a failure it holds the old one.
Result<void> install(std::span<const std::uint8_t> package, const std::filesystem::path& executable_path,
                     PackageKind kind);

}  // namespace quorvel::update
