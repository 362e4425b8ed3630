#pragma once
// The package kind marker: 27 bytes in the program's read-only data, the
// shared prefix followed by a three-byte code that packaging rewrites in
// place ("APP" as built).

#include <cstddef>
#include <string_view>

namespace quorvel::update {

enum class PackageKind { deb, rpm, appimage, msi, nsis, unknown };

// Shared with tools/package-kind. The program itself must never use it at run
// time: a second copy of these bytes in the binary makes the packaging tool
// refuse it.
inline constexpr std::string_view marker_prefix = "QUORVEL-PACKAGE-KIND-v1:";
inline constexpr std::size_t marker_size = 27;
static_assert(marker_prefix.size() == 24);

inline constexpr std::string_view platform_word = "linux";

// Reads the marker afresh (through volatile, so it cannot be folded).
PackageKind package_kind();

constexpr std::string_view kind_word(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb: return "deb";
    case PackageKind::rpm: return "rpm";
    case PackageKind::appimage: return "appimage";
    case PackageKind::msi: return "msi";
    case PackageKind::nsis: return "nsis";
    case PackageKind::unknown: break;
  }
  return "unknown";
}

// The inverse of kind_word; anything else is unknown.
constexpr PackageKind parse_kind_word(std::string_view word) {
  for (auto kind : {PackageKind::deb, PackageKind::rpm, PackageKind::appimage, PackageKind::msi, PackageKind::nsis})
    if (kind_word(kind) == word) return kind;
  return PackageKind::unknown;
}

// The three-byte codes of the marker.
constexpr PackageKind kind_of_code(std::string_view code) {
  if (code == "DEB") return PackageKind::deb;
  if (code == "RPM") return PackageKind::rpm;
  if (code == "APP") return PackageKind::appimage;
  if (code == "MSI") return PackageKind::msi;
  if (code == "NSS") return PackageKind::nsis;
  return PackageKind::unknown;
}
constexpr std::string_view code_of_kind(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb: return "DEB";
    case PackageKind::rpm: return "RPM";
    case PackageKind::appimage: return "APP";
    case PackageKind::msi: return "MSI";
    case PackageKind::nsis: return "NSS";
    case PackageKind::unknown: break;
  }
  return {};
}

// The processor family the program was built for, as manifests name it.
std::string_view arch_word();

}  // namespace quorvel::update
