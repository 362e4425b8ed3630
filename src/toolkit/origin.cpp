/*
 * Answers two questions about an address: which origin it has under a rule set built once, and
 * whether its scheme is the bridge's, with text that does not parse counting as no.
 */
#include "toolkit/origin.hpp"

#include "toolkit/acl.hpp"
#include "url/url.hpp"

namespace quorvel::toolkit {

PageOrigin classify_view_origin(std::string_view uri) {
  static const OriginRules rules{.custom_schemes = {std::string(asset_scheme), std::string(bridge_scheme)}};
  return classify_origin(uri, rules);
}

bool is_bridge_address(std::string_view uri) {
  auto parsed = url::parse(uri);
  return parsed && parsed->scheme() == bridge_scheme;
}

}  // namespace quorvel::toolkit
