/*
 * Hands out the embedded front-end files and the embedded square window icon, wrapped in the
 * toolkit's own types.
 */
#include "config/assets.hpp"

#include "config/embedded_assets.hpp"

namespace quorvel::config {

toolkit::AssetSet built_in_assets() { return toolkit::AssetSet(embedded::assets()); }

toolkit::Icon built_in_window_icon() {
  return toolkit::Icon{embedded::window_icon_size, embedded::window_icon_size,
                       embedded::window_icon_rgba()};
}

}  // namespace quorvel::config
