#pragma once
#include <string_view>

namespace quorvel::toolkit {
// The built-in asset origin: the front-end folder compiled into the program,
// served by the web view under a custom scheme of its own.
inline constexpr std::string_view asset_scheme = "quorvel";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "quorvel://localhost";
// The command bridge's scheme (bridge.hpp): it answers fetches and is never a
// document.
inline constexpr std::string_view bridge_scheme = "quorvel-ipc";

struct PageOrigin;
// The origin of a document at URI in the application's web views: the asset
// origin and the bridge scheme are local, everything else is remote.
PageOrigin classify_view_origin(std::string_view uri);
// Whether URI is an address of the bridge scheme.
bool is_bridge_address(std::string_view uri);
}  // namespace quorvel::toolkit
