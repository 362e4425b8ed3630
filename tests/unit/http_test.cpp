// The pieces of the HTTPS layer that need no server.

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "update/http.hpp"

namespace quorvel::update {
namespace {

// A length that does not fit 64 bits has to be refused, not wrapped: 18446744073709551615 is 2^64
// - 1 and still reads, while one more would wrap to 0.
TEST(HttpContentLength, ReadsOnlyDigits) {
  struct Case {
    std::string_view value;
    // Empty means the value was refused, which differs from 0, a valid length.
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+1234", std::nullopt},  // only digits are a length
      {"+5", std::nullopt},
      {" 42 ", 42},  // blanks around a header value are not part of it
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10", std::nullopt},
      {"12\xc2\xb2", std::nullopt},  // not visible ASCII
      {"1e3", std::nullopt},
  };
  // The quotes make blanks and the empty value visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.total) << '"' << c.value << '"';
}

TEST(HttpContentLength, FirstHeaderCounts) {
  // The first match, in lower case, is malformed; the good 5 after it must not stand in for it.
  ResponseHead head{200, {{"Content-Type", "x"}, {"content-length", "abc"}, {"Content-Length", "5"}}};
  EXPECT_EQ(head.content_length(), std::nullopt);
  // Drops the "abc" entry at index 1, so the 5 becomes the first match.
  head.headers.erase(head.headers.begin() + 1);
  EXPECT_EQ(head.content_length(), 5u);
}

TEST(HttpReasonPhrase, RegisteredOrUnknown) {
  // Codes without a registered phrase, even inside a known class such as 418, share one
  // placeholder.
  struct Case {
    long status;
    std::string_view phrase;
  } cases[] = {{200, "OK"},
               {302, "Found"},
               {404, "Not Found"},
               {413, "Content Too Large"},
               {500, "Internal Server Error"},
               {511, "Network Authentication Required"},
               {306, "<unknown status code>"},
               {418, "<unknown status code>"},
               {599, "<unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

TEST(HttpHeaders, NamesCompareWithoutCase) {
  const Headers headers = {{"aCCept", "text/plain"}};
  EXPECT_TRUE(has_header(headers, "Accept"));
  // The stored name is a prefix of this one, so a comparison that stops at the shorter length
  // would wrongly match.
  EXPECT_FALSE(has_header(headers, "Accept-Encoding"));
}

}  // namespace
}  // namespace quorvel::update
