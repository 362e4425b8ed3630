#include "config/assets.hpp"

namespace quorvel::config {
// Placeholder until the generated asset set lands.
toolkit::AssetSet built_in_assets() { return {}; }
toolkit::Icon built_in_window_icon() { return {}; }
}  // namespace quorvel::config
