#include "url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using quorvel::url::parse;
using quorvel::url::Url;
using nlohmann::json;

json load(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/url/" + name);
  return json::parse(in);
}

// What the tables call the URL's fields, as a browser's URL object shows them.
std::string protocol(const Url& u) { return std::string(u.scheme()) + ":"; }
std::string hostname(const Url& u) { return std::string(u.host().value_or("")); }
std::string port(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string host(const Url& u) { return hostname(u) + (u.port() ? ":" + port(u) : ""); }
std::string search(const Url& u) {
  const auto q = u.query();
  return q && !q->empty() ? "?" + std::string(*q) : "";
}
std::string hash(const Url& u) {
  const auto f = u.fragment();
  return f && !f->empty() ? "#" + std::string(*f) : "";
}

// Cases of urltestdata.json that this parser is known to get wrong, by input
// and base, each with the reason. A listed case that passes fails the test
// too, so that the list only ever shrinks.
struct KnownFailure {
  std::string input;
  std::optional<std::string> base;
  std::string reason;
};
const std::vector<KnownFailure> k_known_failures = {};

const KnownFailure* known_failure(const std::string& input, const std::optional<std::string>& base) {
  for (const auto& k : k_known_failures)
    if (k.input == input && k.base == base) return &k;
  return nullptr;
}

// Returns what differs from the expectation; empty when the case passes.
std::string check_case(const json& c) {
  const std::string input = c["input"];
  const bool fails = c.value("failure", false);
  std::optional<Url> base;
  if (!c["base"].is_null()) {
    auto b = parse(c["base"].get<std::string>());
    if (!b) return fails ? "" : "base does not parse: " + b.error();
    base = std::move(*b);
  }
  const auto url = parse(input, base ? &*base : nullptr);
  if (fails) return url ? "parses as " + url->href() : "";
  if (!url) return "does not parse: " + url.error();

  std::string diff;
  auto field = [&](const char* name, const std::string& got) {
    if (c.contains(name) && c[name].get<std::string>() != got)
      diff += std::string("\n  ") + name + ": got \"" + got + "\", want \"" + c[name].get<std::string>() + "\"";
  };
  field("href", url->href());
  field("protocol", protocol(*url));
  field("username", std::string(url->username()));
  field("password", std::string(url->password()));
  field("host", host(*url));
  field("hostname", hostname(*url));
  field("port", port(*url));
  field("pathname", std::string(url->path()));
  field("search", search(*url));
  field("hash", hash(*url));
  field("origin", url->origin());
  // Parsing a serialization gives it back unchanged.
  const auto again = parse(url->href());
  if (!again || again->href() != url->href())
    diff += "\n  reparsing the href gives " + (again ? again->href() : again.error());
  return diff;
}

TEST(UrlTestData, EveryCaseOrKnownFailure) {
  std::set<const KnownFailure*> matched;
  for (const auto& c : load("urltestdata.json")) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const auto base = c["base"].is_null() ? std::nullopt : std::optional<std::string>(c["base"].get<std::string>());
    const std::string diff = check_case(c);
    const std::string name = "input \"" + input + "\", base " + (base ? "\"" + *base + "\"" : "null");
    if (const KnownFailure* k = known_failure(input, base)) {
      matched.insert(k);
      EXPECT_FALSE(diff.empty()) << name << " now passes; take it off the known failures (" << k->reason << ")";
    } else {
      EXPECT_TRUE(diff.empty()) << name << diff;
    }
  }
  for (const auto& k : k_known_failures)
    EXPECT_TRUE(matched.contains(&k)) << "known failure \"" << k.input << "\" is not in the table";
}

// Hosts of toascii.json, put into "https://{input}/x".
TEST(ToAsciiTestData, EveryHost) {
  for (const auto& c : load("toascii.json")) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const auto url = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "\"" << input << "\" parses as " << url->href();
      continue;
    }
    const std::string want = c["output"];
    ASSERT_TRUE(url.has_value()) << "\"" << input << "\": " << url.error();
    EXPECT_EQ(url->host(), want) << input;
    EXPECT_EQ(url->path(), "/x") << input;
    EXPECT_EQ(url->href(), "https://" + want + "/x") << input;
  }
}

TEST(Url, AccessorsTellNullFromEmpty) {
  struct Case {
    const char* input;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
    bool opaque;
  };
  const Case cases[] = {
      {"https://u:p@example.com:8443/a/b?q=1#top", "example.com", 8443, "/a/b", "q=1", "top", false},
      {"https://example.com:443/?#", "example.com", std::nullopt, "/", "", "", false},
      {"file:///tmp/x", "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt, false},
      {"mailto:someone@example.com", std::nullopt, std::nullopt, "someone@example.com", std::nullopt, std::nullopt, true},
      {"web+demo:/.//not-a-host/", std::nullopt, std::nullopt, "//not-a-host/", std::nullopt, std::nullopt, false},
      {"http://[::ffff:127.0.0.1]:80", "[::ffff:7f00:1]", std::nullopt, "/", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
  }
  const auto creds = parse("https://u:p@example.com:8443/");
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->scheme(), "https");
  EXPECT_EQ(creds->username(), "u");
  EXPECT_EQ(creds->password(), "p");
  EXPECT_TRUE(creds->is_special());
  EXPECT_EQ(creds->origin(), "https://example.com:8443");
}

// The update client expands placeholders in an endpoint's serialization:
// braces are percent-encoded in the path and kept in the query.
TEST(Url, PlaceholderBracesInPathAndQuery) {
  const auto url = parse("https://example.com/{{target}}/{{arch}}?v={{current_version}}");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://example.com/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D?v={{current_version}}");
}

TEST(Url, ErrorsNameWhatFailed) {
  const std::pair<const char*, const char*> cases[] = {
      {"/relative", "invalid URL: relative URL without a base"},
      {"https://example.com:65536/", "invalid URL: port out of range"},
      {"https://example.com:8o/", "invalid URL: invalid port"},
      {"https://[::1/", "invalid URL: invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid URL: invalid IPv4 address"},
      {"https://exa mple.com/", "invalid URL: forbidden domain code point"},
      {"https:///", "invalid URL: missing host"},
      {"https://\xE2\x80\xAE.com/", "invalid URL: invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    const auto url = parse(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), message) << input;
  }
}

}  // namespace
