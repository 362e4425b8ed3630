#pragma once
// ASCII letters without regard to case, as protocols compare names
// (schemes, header names, file extensions). Bytes outside A-Z stay as they are.

#include <algorithm>
#include <string_view>

namespace quorvel::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace quorvel::base
