#pragma once
// Lines of a debug log on standard error.

#include <string_view>

namespace quorvel::base {

// Writes "[TAG] TEXT" as one line to standard error, in one write, so that
// lines of other threads and processes on the same stream stay whole. Line
// ends in TEXT become spaces: one event, one line.
void log_line(std::string_view tag, std::string_view text);

}  // namespace quorvel::base
