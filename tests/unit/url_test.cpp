/*
 * Runs the URL parser against two JSON tables from the test data directory and against short
 * tables written out below. Each JSON case goes through a checking function that returns a text:
 * empty when the case passes, otherwise what differs. The tests then look the case up among the
 * known failures and expect that text to be empty or not accordingly. Tests with inline tables
 * either reuse the host check or compare the parser's fields and messages directly.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using quorvel::url::parse;
using quorvel::url::Url;

// If the file cannot be opened, json::parse throws on the failed stream, so the test fails instead
// of running no cases.
json load(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/url/" + name);
  return json::parse(in);
}

// The fields as a browser's URL object shows them.
std::string hostname(const Url& u) { return std::string(u.host().value_or("")); }
std::string port(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string host(const Url& u) { return hostname(u) + (u.port() ? ":" + port(u) : ""); }
// A null query and an empty one both give an empty string here; NullAndEmptyComponents tells them
// apart.
std::string search(const Url& u) { return u.query().value_or("").empty() ? "" : "?" + std::string(*u.query()); }
std::string hash(const Url& u) { return u.fragment().value_or("").empty() ? "" : "#" + std::string(*u.fragment()); }

// Cases of urltestdata.json this parser gets wrong, by input and base, each
// with the reason. A listed case that passes fails the test as well, so the
// table can only shrink.
struct KnownFailure {
  std::string input;
  // Part of the lookup key: null for a case without a base, and for the rows of the host table.
  std::optional<std::string> base;
  std::string reason;
};
const std::vector<KnownFailure> k_known_failures = {};

// The same for toascii.json, by input. Domains go through ICU 72, whose UTS #46
// data is Unicode 15.0's; the table follows newer data.
const std::string k_older_data = "ICU 72's UTS #46 data is older than the table's";
const std::vector<KnownFailure> k_known_host_failures = {
    {"look\u180eout.net", std::nullopt, k_older_data + ": U+180E is disallowed there, ignored in newer data"},
    {"look\u206bout.net", std::nullopt, k_older_data + ": U+206B is disallowed there, ignored in newer data"},
    {"\u04c0.com", std::nullopt, k_older_data + ": U+04C0 is disallowed there, mapped to U+04CF in newer data"},
    {"\u2183.com", std::nullopt, k_older_data + ": U+2183 is disallowed there, mapped to U+2184 in newer data"},
    {"\U0002F868.com", std::nullopt, k_older_data + ": U+2F868 is disallowed there, mapped to U+36FC in newer data"},
    {"\u1e9e.com", std::nullopt, k_older_data + ": U+1E9E maps to \"ss\" there, to U+00DF in newer data"},
    {"\u1e9e.foo.com", std::nullopt, k_older_data + ": U+1E9E maps to \"ss\" there, to U+00DF in newer data"},
};

// Returns a pointer into the table, or null. The tests collect these addresses to see which rows
// were met, so the table must not be copied or changed in between.
const KnownFailure* find_known(const std::vector<KnownFailure>& table, const std::string& input,
                               const std::optional<std::string>& base) {
  const auto k = std::find_if(table.begin(), table.end(),
                              [&](const KnownFailure& f) { return f.input == input && f.base == base; });
  return k == table.end() ? nullptr : &*k;
}

// What differs from the case's expectation; empty when it passes.
std::string check(const json& c) {
  const std::string input = c["input"];
  const bool failure = c.value("failure", false);
  std::optional<Url> base;
  if (c["base"].is_string()) {
    auto b = parse(c["base"].get<std::string>());
    // Comes before the look at failure, so a case that expects a failure cannot pass merely
    // because its base is broken.
    if (!b) return "base does not parse: " + b.error().message;
    base = std::move(*b);
  }
  const auto url = parse(input, base ? &*base : nullptr);
  // A case that expects failure passes on any error; the message is not compared.
  if (failure) return url ? "parses as " + url->href() : "";
  if (!url) return url.error().message;

  std::string diff;
  auto field = [&](const char* name, const std::string& got) {
    // Only the fields the case has are compared, and each mismatch is added, so one run shows all
    // that differ.
    if (c.contains(name) && c[name].get<std::string>() != got)
      diff += std::string("\n  ") + name + ": \"" + got + "\", expected \"" + c[name].get<std::string>() + "\"";
  };
  field("href", url->href());
  field("protocol", std::string(url->scheme()) + ":");
  field("username", std::string(url->username()));
  field("password", std::string(url->password()));
  field("host", host(*url));
  field("hostname", hostname(*url));
  field("port", port(*url));
  field("pathname", std::string(url->path()));
  field("search", search(*url));
  field("hash", hash(*url));
  field("origin", url->origin());
  // The written form has to be stable: parsed again, without the base, it must give itself.
  const auto again = parse(url->href());
  if (!again || again->href() != url->href())
    diff += "\n  the href parses again as " + (again ? again->href() : again.error().message);
  return diff;
}

TEST(Url, WebPlatformCases) {
  std::set<const KnownFailure*> seen;
  int passed = 0;
  for (const auto& c : load("urltestdata.json")) {
    // Entries that are not objects, such as comment strings, hold no case.
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const auto base = c["base"].is_string() ? std::optional<std::string>(c["base"]) : std::nullopt;
    const std::string name = "input \"" + input + "\", base " + (base ? "\"" + *base + "\"" : "null");
    const std::string diff = check(c);
    if (const auto* known = find_known(k_known_failures, input, base)) {
      seen.insert(known);
      EXPECT_FALSE(diff.empty()) << name << " passes now; drop it from the known failures";
    } else {
      EXPECT_TRUE(diff.empty()) << name << ": " << diff;
    }
    passed += diff.empty();
  }
  // A row whose case has gone from the data would otherwise stay unnoticed, since the loop above
  // looks only at cases that exist.
  for (const auto& k : k_known_failures) EXPECT_TRUE(seen.contains(&k)) << "no such case: \"" << k.input << "\"";
  std::cout << passed << " cases pass\n";
}

// Hosts put into "https://HOST/x", as the host tables mean them.
std::string check_host(const std::string& input, const json& output) {
  const auto url = parse("https://" + input + "/x");
  // A null output means that the host must be refused.
  if (output.is_null()) return url ? "parses as " + url->href() : "";
  if (!url) return url.error().message;
  const std::string expected = output;
  if (url->href() != "https://" + expected + "/x" || url->host() != expected) return "parses as " + url->href();
  return "";
}

TEST(Url, WebPlatformHosts) {
  std::set<const KnownFailure*> seen;
  int passed = 0;
  for (const auto& c : load("toascii.json")) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const std::string diff = check_host(input, c["output"]);
    if (const auto* known = find_known(k_known_host_failures, input, std::nullopt)) {
      seen.insert(known);
      EXPECT_FALSE(diff.empty()) << "host \"" << input << "\" passes now; drop it from the known failures";
    } else {
      EXPECT_TRUE(diff.empty()) << "host \"" << input << "\": " << diff;
    }
    passed += diff.empty();
  }
  for (const auto& k : k_known_host_failures)
    EXPECT_TRUE(seen.contains(&k)) << "no such host: \"" << k.input << "\"";
  std::cout << passed << " hosts pass\n";
}

// UTS #46 as the URL Standard sets it up: CheckHyphens and VerifyDnsLength
// off (yet no label that decodes to "xn--"), UseSTD3ASCIIRules off, CheckBidi
// over the whole domain.
TEST(Url, HostsAsTheUrlStandardRunsUts46) {
  // The A-label of this is 4 + 62 + 4 = 70 characters, above the 63 that DNS allows in a label, so
  // it passes only with VerifyDnsLength off.
  const std::string long_label = std::string(62, 'x') + "\u00fc";
  // One right-to-left label puts the whole domain under the Bidi rule: before U+05D0 the label
  // "a-" is refused for ending in a hyphen and "1a" for starting with a digit, while "a-" before
  // U+00FC passes. The full-width letters map to "xn", which gives a label that starts with "xn--"
  // but still holds a non-ASCII letter, so it is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\u00fc-.de", "xn----dha.de"},
      {"-\u00fc.de", "xn----eha.de"},
      {"AB--\u00dc.de", "xn--ab---3ra.de"},
      {"\u05d0-1.de", "xn---1-uld.de"},
      {"-\u05d0.de", std::nullopt},
      {"\uff58\uff4e--\u00fc", std::nullopt},
      {"xn--xn---epa.\u00df", std::nullopt},
      {long_label + ".de", "xn--" + std::string(62, 'x') + "-8og.de"},
      {long_label + "." + long_label, "xn--" + std::string(62, 'x') + "-8og.xn--" + std::string(62, 'x') + "-8og"},
      {"\u00fc*x.com", "xn--*x-wka.com"},
      {"\u00fc=x.com", "xn--=x-wka.com"},
      {"a.\u05d0", "a.xn--4db"},
      {"1a.\u05d0", std::nullopt},
      {"a-.\u05d0", std::nullopt},
      {"1\u00fc.\u05d0", std::nullopt},
      {"a\u2260.\u05d0", std::nullopt},
      {"a\u2260.de", "xn--a-ufo.de"},
      {"a-.\u00fc", "a-.xn--tda"},
  };
  // A missing output becomes JSON null, which check_host reads as a host that must be refused.
  for (const auto& [input, output] : cases) EXPECT_EQ(check_host(input, output ? json(*output) : json()), "") << input;
}

// Forms much longer than the host given: ICU is asked again with the room it
// says it needs.
TEST(Url, HostsThatGrowInConversion) {
  std::string labels;
  std::string a_labels;
  // Each round adds two code points and expects eight characters, so with the final "de" 82 code
  // points grow to 322.
  for (int i = 0; i < 40; ++i) {
    labels += "\u00fc.";
    a_labels += "xn--tda.";
  }
  EXPECT_EQ(check_host(labels + "de", a_labels + "de"), "");
  // U+3300 maps to four katakana; the label's hyphens make the decoded form
  // be looked at as well.
  EXPECT_EQ(check_host("ab--\u3300\u3300\u3300\u3300\u3300", "xn--ab---ok4caaaa09abbbb0kcccc26fdaddd"), "");
}

// Code points UTS #46 takes that IDNA2008's tables or Unicode 11 did not have:
// U+0640 and U+07FA (joining), Hangul Jamo, and letters and symbols of Unicode
// 12 to 14. The A-labels are RFC 3492 Punycode of the (mapped) labels.
TEST(Url, HostsOfNewerCodePoints) {
  const std::pair<const char*, const char*> cases[] = {
      {"\u0628\u0640\u0628.com", "xn--ngba5e.com"},
      {"\u07ca\u07fa\u07ca.com", "xn--lsba7l.com"},
      {"\u1100.com", "xn--ypd.com"},
      {"\U0001E290.com", "xn--7z4h.com"},
      {"\uA7C0.com", "xn--m78a.com"},
      {"\U0001FA70.com", "xn--uz9h.com"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(check_host(input, output), "") << input;
}

// What the tables cannot show: null against empty components.
TEST(Url, NullAndEmptyComponents) {
  struct Case {
    const char* input;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query, fragment;
    bool opaque;
  };
  // In the last row the "/." after the scheme only keeps the double slash from being read as the
  // start of a host; it is not part of the path.
  const Case cases[] = {
      {"https://u:p@example.com:8443/a/b?q=1#top", "example.com", 8443, "/a/b", "q=1", "top", false},
      {"https://example.com:443/?#", "example.com", std::nullopt, "/", "", "", false},
      {"file:///tmp/x", "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt, false},
      {"mailto:someone@example.com", std::nullopt, std::nullopt, "someone@example.com", std::nullopt, std::nullopt, true},
      {"web+demo:/.//not-a-host/", std::nullopt, std::nullopt, "//not-a-host/", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    // Compared as an optional, since hostname() would turn null into an empty string.
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
  }
}

TEST(Url, ErrorsNameWhatFailed) {
  const std::pair<const char*, const char*> cases[] = {
      {"/relative", "invalid URL: relative URL without a base"},
      {"https://example.com:65536/", "invalid URL: port out of range"},
      {"https://example.com:8o/", "invalid URL: invalid port"},
      {"https://[::1/", "invalid URL: invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid URL: invalid IPv4 address"},
      {"https://exa mple.com/", "invalid URL: forbidden domain code point"},
      {"https:///", "invalid URL: empty host"},
      {"https://\xE2\x80\xAE.com/", "invalid URL: invalid domain"},
  };
  for (const auto& [input, message] : cases) {
    const auto url = parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().message, message) << input;
  }
}

}  // namespace
