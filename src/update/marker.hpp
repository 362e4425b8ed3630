#pragma once
// The package kind marker: 27 bytes in the program's read-only data, the
// shared prefix followed by a three-byte code that packaging rewrites in
// place ("APP" as built). The kinds and their codes are in package_kind.hpp.

#include <cstddef>
#include <string_view>

#include "update/package_kind.hpp"

namespace quorvel::update {

// Shared with tools/package-kind. The program itself must never use it at run
// time: a second copy of these bytes in the binary makes the packaging tool
// refuse it.
inline constexpr std::string_view marker_prefix = "QUORVEL-PACKAGE-KIND-v1:";
inline constexpr std::size_t marker_size = 27;
static_assert(marker_prefix.size() == 24);

// Reads the marker afresh (through volatile, so it cannot be folded).
PackageKind package_kind();

}  // namespace quorvel::update
