/*
 * Decides which bytes of a URL component must be written as %XX, and converts between raw and
 * escaped bytes. A 256-entry table built at compile time holds one bit per encode set, so the
 * encoders need a single lookup for a byte and work on bytes, not code points. Encoding and
 * decoding both append to the caller's string and keep what is already there.
 */
#pragma once
// Percent-encode sets and percent-coding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

enum EncodeSet : std::uint8_t {
  c0_control_set = 1,
  fragment_set = 2,
  query_set = 4,
  special_query_set = 8,
  path_set = 16,
  userinfo_set = 32,
};

inline constexpr std::array<std::uint8_t, 256> k_encode_sets = [] {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t all = c0_control_set | fragment_set | query_set | special_query_set | path_set | userinfo_set;
  // Bytes from 0x7F up belong to every set, so each byte of a multi-byte UTF-8 sequence is escaped
  // by itself.
  for (int c = 0; c < 256; ++c)
    if (c < 0x20 || c > 0x7E) t[c] = all;
  add(" \"<>", fragment_set | query_set | special_query_set | path_set | userinfo_set);
  add("`", fragment_set | path_set | userinfo_set);
  add("#", query_set | special_query_set | path_set | userinfo_set);
  add("'", special_query_set);
  add("?^{}", path_set | userinfo_set);
  add("/:;=@[\\]|", userinfo_set);
  return t;
}();

inline bool in_set(unsigned char c, EncodeSet set) { return (k_encode_sets[c] & set) != 0; }

inline void append_percent_byte(unsigned char c, std::string& out) {
  constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

inline void append_encoded(unsigned char c, EncodeSet set, std::string& out) {
  if (in_set(c, set))
    append_percent_byte(c, out);
  else
    out.push_back(static_cast<char>(c));
}

inline void append_encoded(std::string_view in, EncodeSet set, std::string& out) {
  for (char c : in) append_encoded(static_cast<unsigned char>(c), set, out);
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_decoded(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    // An escape needs two more bytes, so a "%4" at the end is copied as it stands. Output is not
    // scanned again: "%2541" gives "%41", not "A".
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(static_cast<unsigned char>(in[i + 1]))) >= 0 &&
        (lo = hex_value(static_cast<unsigned char>(in[i + 2]))) >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

}  // namespace quorvel::url::detail
