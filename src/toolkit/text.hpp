#pragma once
// UTF-8 helpers shared by the toolkit and the shell.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::toolkit {

// Length of the well-formed UTF-8 sequence that starts at S[I], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// S with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace quorvel::toolkit
