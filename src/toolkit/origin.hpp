#pragma once
#include <string_view>

namespace quorvel::toolkit {
// The built-in asset origin: the front-end folder compiled into the program,
// served by the web view under a custom scheme of its own.
inline constexpr std::string_view asset_scheme = "quorvel";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "quorvel://localhost";
}  // namespace quorvel::toolkit
