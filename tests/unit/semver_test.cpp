/*
 * Checks the version parser, the text it writes back, and the two comparisons. Valid texts go
 * through one helper that turns a parse failure into a test failure, and the resulting versions
 * are then compared. The rejection test calls the parser directly, because it wants the error. The
 * expected order also ranks the build part after the plus sign.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/semver.hpp"

namespace {

using quorvel::update::compare;
using quorvel::update::is_newer;
using quorvel::update::parse_version;
using quorvel::update::Version;

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  // The streamed operands are evaluated only when the check fails, so error() is read only from a
  // result that holds an error.
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
  // On failure the caller goes on with a default Version, in a test already marked as failed.
  return parsed.value_or(Version{});
}

TEST(Semver, ParsesValidVersionsAndWritesThemBackCanonically) {
  // The last text has 2^64 - 1 as its major number; the list of rejected texts has 2^64.
  for (std::string_view text : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                                "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                                "1.0.0+21AF26D3----117B344092BD", "1.0.0+001.0", "1.0.0-0A.is.legal",
                                "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).text(), text);
  }
  const Version parsed = v("1.2.3-rc.1+b.7");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"b", "7"}));
}

TEST(Semver, RejectsEverythingElseWithAMessage) {
  for (std::string_view text : {"", "0.3", "1", "1.2.", " 0.3.0", "0.3.0 ", "v1.0.0", "V1.0.0", "01.0.0", "1.02.0",
                                "1.0.00", "1.0.0-", "1.0.0+", "1.0.0-+b", "1.0.0-01", "1.0.0-a..b", "1.0.0+a..b",
                                "1.0.0-a.", "1.0.0-a_b", "1.0.0+a/b", "1.0.0.0", "-1.0.0", "1.0.0\n", "1.0.0-\xc3\xa9",
                                "18446744073709551616.0.0", "1.0.0++1"}) {
    auto parsed = parse_version(text);
    ASSERT_FALSE(parsed) << "accepted: " << text;
    EXPECT_FALSE(parsed.error().message.empty());
  }
  EXPECT_NE(parse_version("0.3").error().message.find("patch"), std::string::npos) << parse_version("0.3").error().message;
}

// Each version ranks strictly above every earlier one in the list.
TEST(Semver, PrecedenceIncludingTheBuildPart) {
  // Build identifiers rank too: 9 is below 10 by value, 01 comes after 1 but before 2, and 10 is
  // below A. Between 1.0.0+0.9 and 1.0.0+00.1 the first identifiers, 0 and 00, decide before 9 and
  // 1 are reached. The long run of nines does not fit in 64 bits and still has to rank above 00.
  const std::vector<std::string_view> ascending = {
      "0.2.5-rc.1",     "0.2.5-rc.1+9", "0.2.5",         "0.2.5+1",       "0.2.5+01",      "0.2.5+2",
      "0.2.5+9",        "0.2.5+10",     "0.2.5+A",       "0.2.5+a",       "0.2.5+a.1",     "0.2.5+ab",
      "0.2.6",          "0.3.0-beta.1", "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",         "1.0.0+0.9",     "1.0.0+00.1",
      "1.0.0+99999999999999999999", "2.0.0",           "2.1.0",         "2.1.1"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(compare(v(ascending[i]), v(ascending[i])), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_EQ(compare(v(ascending[i]), v(ascending[j])), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare(v(ascending[j]), v(ascending[i])), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
}

TEST(Semver, NewerThanTheRunningVersion) {
  // A build part makes a version newer (0.2.5+1 over 0.2.5), a pre-release of the running version
  // does not (0.2.5-rc.1), and numeric pre-release parts go by value: 1.0.0-2 is not newer than
  // 1.0.0-10.
  struct Case {
    std::string_view published, running;
    bool newer;
  } cases[] = {
      {"0.2.5+1", "0.2.5", true},        {"0.2.5+10", "0.2.5+9", true}, {"0.3.0-beta.1", "0.2.5", true},
      {"0.2.5-rc.1", "0.2.5", false},    {"0.2.5-beta", "0.2.5", false}, {"0.2.5", "0.2.5", false},
      {"0.2.6", "0.2.5", true},          {"0.2.4", "0.2.5", false},     {"0.2.5", "0.2.5+1", false},
      {"1.0.0-beta.11", "1.0.0-beta.2", true}, {"1.0.0-2", "1.0.0-10", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(v(c.published), v(c.running)), c.newer) << c.published << " vs " << c.running;
}

}  // namespace
