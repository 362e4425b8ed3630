/*
 * Checks how environment variables become a proxy plan. Each test hands proxy_plan a lookup backed
 * by its own map, then compares the default proxy, the per-scheme proxies and the hosts to be
 * reached directly.
 */
#include <gtest/gtest.h>

#include <map>

#include "toolkit/proxy.hpp"

namespace {

using quorvel::toolkit::proxy_plan;

auto env_of(std::map<std::string, std::string> vars) {
  // The map moves into the lambda, so the lookup stays usable after env_of returns.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(ProxyPlan, NoProxyInTheEnvironmentLeavesTheSystemSettings) {
  EXPECT_FALSE(proxy_plan(env_of({})).has_value());
  // An empty value counts as not set, and an exemption alone makes no plan.
  EXPECT_FALSE(proxy_plan(env_of({{"http_proxy", ""}, {"no_proxy", "example.org"}})).has_value());
}

TEST(ProxyPlan, LoopbackIsAlwaysReachedDirectly) {
  // One name is lowercase and the other uppercase; both are honoured.
  auto plan = proxy_plan(env_of({{"http_proxy", "http://proxy:3128"}, {"HTTPS_PROXY", "http://proxy:3129"}}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->default_proxy.has_value());
  const std::vector<std::pair<std::string, std::string>> schemes{{"http", "http://proxy:3128"},
                                                                 {"https", "http://proxy:3129"}};
  EXPECT_EQ(plan->by_scheme, schemes);
  EXPECT_EQ(plan->direct_hosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
}

TEST(ProxyPlan, KeepsTheEnvironmentsExemptionsAndDefault) {
  auto plan = proxy_plan(env_of({{"ALL_PROXY", "socks5://s:1080"},
                                 {"all_proxy", "socks5://lower:1080"},
                                 {"NO_PROXY", " intranet.example , .corp,, 10.0.0.0/8"}}));
  ASSERT_TRUE(plan.has_value());
  // With both spellings set, the lowercase one wins.
  EXPECT_EQ(plan->default_proxy, "socks5://lower:1080");
  EXPECT_TRUE(plan->by_scheme.empty());
  // Spaces are trimmed, the empty entry between the two commas is dropped, and the rest follow the
  // loopback entries in order.
  EXPECT_EQ(plan->direct_hosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1", "intranet.example",
                                                          ".corp", "10.0.0.0/8"}));
}

}  // namespace
