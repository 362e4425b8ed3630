/*
 * Turns environment variables into a proxy plan: a default, overrides for http and https, and the
 * hosts to reach directly. The loopback entries go in first and the exemption list is appended, so
 * the environment can extend that list but not shorten it. Nothing is kept between calls.
 */
#include "toolkit/proxy.hpp"

namespace quorvel::toolkit {

std::optional<ProxyPlan> proxy_plan(const base::EnvReader& env) {
  // Lower case first, as the usual clients read them.
  auto first = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    // An empty lower-case variable counts as unset, so the upper-case one is still consulted.
    for (const char* name : {lower, upper})
      if (auto v = env(name); v && !v->empty()) return v;
    return std::nullopt;
  };
  ProxyPlan plan;
  plan.default_proxy = first("all_proxy", "ALL_PROXY");
  if (auto http = first("http_proxy", "HTTP_PROXY")) plan.by_scheme.emplace_back("http", *http);
  if (auto https = first("https_proxy", "HTTPS_PROXY")) plan.by_scheme.emplace_back("https", *https);
  // An exemption list alone makes no plan.
  if (!plan.default_proxy && plan.by_scheme.empty()) return std::nullopt;

  plan.direct_hosts = {"localhost", "127.0.0.0/8", "::1"};
  if (auto no_proxy = first("no_proxy", "NO_PROXY")) {
    // Blank entries are dropped: "a, b ,," adds just "a" and "b".
    std::size_t begin = 0;
    while (begin <= no_proxy->size()) {
      std::size_t end = no_proxy->find(',', begin);
      if (end == std::string::npos) end = no_proxy->size();
      std::string host = no_proxy->substr(begin, end - begin);
      const auto first_char = host.find_first_not_of(" \t");
      const auto last_char = host.find_last_not_of(" \t");
      if (first_char != std::string::npos) plan.direct_hosts.push_back(host.substr(first_char, last_char - first_char + 1));
      begin = end + 1;
    }
  }
  return plan;
}

}  // namespace quorvel::toolkit
