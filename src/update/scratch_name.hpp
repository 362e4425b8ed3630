#pragma once
// The names of the installation's scratch folders: a prefix of its kind and
// six random letters and digits. Shared with the shell, which removes a
// folder its update helper announced and left behind when it died.

#include <array>
#include <cstddef>
#include <string_view>

#include "update/package_kind.hpp"

namespace quorvel::update {

inline constexpr std::string_view appimage_scratch_prefix = ".quorvel-appimage-";
inline constexpr std::string_view deb_scratch_prefix = find_kind(PackageKind::deb)->installer->scratch_prefix;
inline constexpr std::string_view rpm_scratch_prefix = find_kind(PackageKind::rpm)->installer->scratch_prefix;

inline constexpr std::string_view scratch_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t scratch_random_length = 6;

constexpr bool is_scratch_name(std::string_view name) {
  for (std::string_view prefix : {appimage_scratch_prefix, deb_scratch_prefix, rpm_scratch_prefix}) {
    if (name.size() != prefix.size() + scratch_random_length || !name.starts_with(prefix)) continue;
    return name.substr(prefix.size()).find_first_not_of(scratch_alphabet) == std::string_view::npos;
  }
  return false;
}

}  // namespace quorvel::update
