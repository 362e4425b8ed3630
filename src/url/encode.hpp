#pragma once
// Percent-encode sets and percent-coding of bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::url::detail {

// Each set is a bit; a byte is in a set when its bit is on. Bytes from 0x80
// up are in every set, which percent-encodes UTF-8 byte by byte.
enum EncodeSet : std::uint8_t {
  c0_control_set = 1,
  fragment_set = 2,
  query_set = 4,
  special_query_set = 8,
  path_set = 16,
  userinfo_set = 32,
};

inline constexpr std::array<std::uint8_t, 256> k_encode_sets = [] {
  std::array<std::uint8_t, 256> table{};
  auto add = [&table](std::string_view bytes, std::uint8_t sets) {
    for (char c : bytes) table[static_cast<unsigned char>(c)] |= sets;
  };
  constexpr std::uint8_t all = 63;
  for (int c = 0; c < 256; ++c)
    if (c < 0x20 || c > 0x7E) table[static_cast<std::size_t>(c)] = all;
  add(" \"<>", all & ~c0_control_set);
  add("`", fragment_set | path_set | userinfo_set);
  add("#", query_set | special_query_set | path_set | userinfo_set);
  add("'", special_query_set);
  add("?^{}", path_set | userinfo_set);
  add("/:;=@[\\]|", userinfo_set);
  return table;
}();

inline bool in_set(unsigned char c, EncodeSet set) { return (k_encode_sets[c] & set) != 0; }

inline void append_percent_byte(unsigned char c, std::string& out) {
  constexpr char hex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', hex[c >> 4], hex[c & 15]};
  out.append(encoded, 3);
}

inline void append_encoded(std::string_view in, EncodeSet set, std::string& out) {
  std::size_t run = 0;  // start of the bytes that need no encoding
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (in_set(c, set)) {
      out.append(in.data() + run, i - run);
      append_percent_byte(c, out);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_decoded(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 && (lo = hex_value(in[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

}  // namespace quorvel::url::detail
