#pragma once
// The web views' proxies, from the environment. A proxy named in the
// environment with no exemption for loopback would take the application's
// own pages on 127.0.0.1 with it, and they would never load; the plan keeps
// whatever the environment says and adds loopback to the hosts that are
// reached directly.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace quorvel::toolkit {

struct ProxyPlan {
  std::optional<std::string> default_proxy;                   // for every scheme not listed
  std::vector<std::pair<std::string, std::string>> by_scheme; // scheme, proxy
  std::vector<std::string> direct_hosts;                      // reached without a proxy
};

// Nothing when the environment names no proxy: the system's own settings
// then apply unchanged.
std::optional<ProxyPlan> proxy_plan(const base::EnvReader& env);

}  // namespace quorvel::toolkit
