#pragma once
// The kinds of package the program can be installed from, in one table: the
// three-byte code of the package kind marker, the word that URLs, manifests
// and the tools use, and the system package manager that installs the kind
// (none for the AppImage, which is replaced in place). The marker,
// quorvel-package-kind, quorvel-update apply and make-packages (through
// `quorvel-package-kind --list`) all take their lists from here.

#include <array>
#include <optional>
#include <string_view>

namespace quorvel::update {

enum class PackageKind { deb, rpm, appimage, msi, nsis, unknown };

// How a system package manager installs a package file.
struct PackageManager {
  std::string_view tool;            // "dpkg"
  std::string_view option;          // "-i"
  std::string_view file_name;       // the package's name in its scratch directory
  std::string_view scratch_prefix;  // of that directory
};

struct PackageKindEntry {
  PackageKind kind;
  std::string_view code;  // in the marker
  std::string_view word;
  // Made by packaging here; msi and nsis are in the table only because
  // manifests may name them (another system's installers), and no code here
  // makes or installs them.
  bool linux_package;
  std::optional<PackageManager> installer;
};

inline constexpr std::array<PackageKindEntry, 5> package_kinds = {{
    {PackageKind::deb, "DEB", "deb", true, PackageManager{"dpkg", "-i", "package.deb", "quorvel-deb-"}},
    {PackageKind::rpm, "RPM", "rpm", true, PackageManager{"rpm", "-U", "package.rpm", "quorvel-rpm-"}},
    {PackageKind::appimage, "APP", "appimage", true, std::nullopt},
    {PackageKind::msi, "MSI", "msi", false, std::nullopt},
    {PackageKind::nsis, "NSS", "nsis", false, std::nullopt},
}};

constexpr const PackageKindEntry* find_kind(PackageKind kind) {
  for (const auto& entry : package_kinds)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

// "unknown" for PackageKind::unknown.
constexpr std::string_view kind_word(PackageKind kind) {
  const auto* entry = find_kind(kind);
  return entry ? entry->word : "unknown";
}

// The inverse of kind_word; anything else is unknown.
constexpr PackageKind parse_kind_word(std::string_view word) {
  for (const auto& entry : package_kinds)
    if (entry.word == word) return entry.kind;
  return PackageKind::unknown;
}

// The kind of a Linux package that packaging makes ("deb", "rpm",
// "appimage"); nullopt for any other word.
constexpr std::optional<PackageKind> linux_package_kind(std::string_view word) {
  for (const auto& entry : package_kinds)
    if (entry.linux_package && entry.word == word) return entry.kind;
  return std::nullopt;
}

// The marker's three-byte codes.
constexpr PackageKind kind_of_code(std::string_view code) {
  for (const auto& entry : package_kinds)
    if (entry.code == code) return entry.kind;
  return PackageKind::unknown;
}
constexpr std::string_view code_of_kind(PackageKind kind) {
  const auto* entry = find_kind(kind);
  return entry ? entry->code : std::string_view{};
}

}  // namespace quorvel::update
