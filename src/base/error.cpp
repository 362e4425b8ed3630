/*
 * Prints one line and ends the process without running destructors or exit handlers, which is why
 * standard error is flushed first.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

void abort_with(std::string_view message, std::string_view cause, int status) {
  if (cause.empty())
    std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  else
    std::fprintf(stderr, "%.*s: %.*s\n", int(message.size()), message.data(), int(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quorvel
