#pragma once
// UTF-8: validation, decoding, the lossy decoding of bytes that may not be
// UTF-8, and white space.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base {

// One step through S at I: a well-formed sequence, or the maximal subpart
// of an ill-formed one (the longest start of a sequence that could still
// have become well-formed; at least one byte).
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// The character of the step at I: the code point of a well-formed sequence,
// or U+FFFD (not valid) for the maximal subpart of an ill-formed one.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char utf8_char_at(std::string_view s, std::size_t i);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// S without the white space (White_Space) it begins and ends with; ill-formed
// bytes are not white space.
std::string_view trim_white_space(std::string_view s);

// Well-formed by the Unicode definition: no overlong forms, no surrogates,
// nothing past U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view s);
bool is_valid_utf8(std::span<const std::uint8_t> s);

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// Hands S to APPEND in pieces: runs of well-formed UTF-8 as they stand, and
// U+FFFD for each maximal subpart of an ill-formed sequence (the Unicode
// standard's "substitution of maximal subparts", as the WHATWG Encoding
// Standard decodes): "E2 80 41" gives U+FFFD, then "A".
template <class Append>
void decode_utf8_lossy(std::string_view s, Append&& append) {
  std::size_t run = 0;  // start of the well-formed bytes not yet handed on
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) {
      if (i > run) append(s.substr(run, i - run));
      append(replacement_character);
      run = i + step.length;
    }
    i += step.length;
  }
  if (run < s.size()) append(s.substr(run));
}

// S with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The longest start of S of at most MAX_BYTES bytes that cuts no character
// (nor a maximal ill-formed subpart) in two.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

}  // namespace quorvel::base
