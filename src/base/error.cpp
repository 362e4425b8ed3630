#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel {

Error os_error(std::string_view what, int err) {
  char buffer[128];
  // The GNU strerror_r: it returns the words, which need not be in BUFFER.
  const char* reason = ::strerror_r(err, buffer, sizeof buffer);
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += reason;
  return Error{std::move(message), ErrorKind::other, err};
}

void abort_with(std::string_view message, std::string_view cause, int status) {
  if (cause.empty())
    std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  else
    std::fprintf(stderr, "%.*s: %.*s\n", int(message.size()), message.data(), int(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quorvel
