/*
 * Walks byte strings one sequence at a time. utf8_step judges the bytes at an index, and the loops
 * over whole strings advance by the length it reports, which is at least 1, so they end even on
 * ill-formed input. Trimming and prefixing return views into the caller's bytes, which must
 * outlive them.
 */
#include "base/utf8.hpp"

namespace quorvel::base {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // These bounds apply to the second byte only; later ones take the full 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t good = 1;
  while (good < length && i + good < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + good]);
    // The offending byte is not counted, so the next step starts on it: F0 80 fails the 0x90 bound
    // and gives {1, false}.
    if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF)) break;
    ++good;
  }
  return {good, good == length};
}

Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
  const Utf8Step step = utf8_step(s, i);
  if (!step.valid) return {U'\uFFFD', step.length, false};
  const auto lead = static_cast<unsigned char>(s[i]);
  // The shift leaves the lead's payload bits: for E2 82 AC, 0x7F >> 3 is 0x0F, giving 2, then
  // 0x82, then 0x20AC.
  char32_t c = step.length == 1 ? lead : lead & (0x7F >> step.length);
  for (std::size_t k = 1; k < step.length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, step.length, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // A begin of s.size() means nothing to keep was found yet.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!c.valid || !is_white_space(c.code_point)) {
      if (begin == s.size()) begin = i;
      // Moves on with each kept character, so inner spaces survive: " a b " ends with begin 1 and
      // end 4.
      end = i + c.length;
    }
    i += c.length;
  }
  return begin < end ? s.substr(begin, end - begin) : s.substr(0, 0);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  decode_utf8_lossy(s, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t next = end + utf8_step(s, end).length;
    // With "a" and a three-byte character, a limit of 3 stops at 1.
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

}  // namespace quorvel::base
