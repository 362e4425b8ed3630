#pragma once
#include "toolkit/assets.hpp"
#include "toolkit/context.hpp"

namespace quorvel::config {
// The compiled front-end folder (dist/) and the default window icon.
toolkit::AssetSet built_in_assets();
toolkit::Icon built_in_window_icon();
}  // namespace quorvel::config
