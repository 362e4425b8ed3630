#pragma once
// The one error type of every module, and the one way to pass a failure on.
//
//   Result<Config> read(...);                 // a value or an Error
//   return fail("missing field `version`");   // a failure
//   auto config = TRY(read(...));             // the value, or return the error
//   TRY(write(...));                          // the same for Result<void>
//
// The error vocabulary lives in namespace quorvel itself, so that every
// module names it without qualification.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// What a caller may need to tell apart; most failures are only shown or
// dropped and stay `other`.
enum class ErrorKind {
  other,
  // The operation could not even be set up (an unusable proxy URL, say).
  setup,
  // No answer arrived: name resolution, connection, TLS, time-out.
  no_response,
  // The answer arrived but could not be received completely.
  transfer,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  int code = 0;  // the errno of a failed system call (os_error), else 0
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}
// Passes an existing error on unchanged.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The failure of a system call: "WHAT: REASON" (REASON alone when WHAT is
// empty), REASON being ERR as the C library words it, on any thread; ERR is
// kept as the error's code.
Error os_error(std::string_view what, int err);
// "WHAT PATH: REASON" (without " PATH" when PATH is empty), for a
// std::filesystem::path, which this header does not include.
template <class Path>
  requires requires(const Path& path) { path.native(); }
Error os_error(std::string_view what, const Path& path, int err) {
  if (path.empty()) return os_error(what, err);
  std::string subject(what);
  subject += ' ';
  subject += path.native();
  return os_error(subject, err);
}

// Writes MESSAGE (and ": CAUSE" when there is one) as one line to standard
// error and ends the process at once with STATUS: for failures after which the
// program would be useless.
[[noreturn]] void abort_with(std::string_view message, std::string_view cause = {}, int status = 1);

}  // namespace quorvel

// TRY(expr): EXPR is a Result (or another std::expected). Its value when it
// holds one; otherwise the enclosing function, which returns a std::expected
// whose error type the error converts to, returns the error. A GNU
// statement expression, which GCC and clang both have; __extension__ keeps
// -Wpedantic quiet about it.
#define TRY(...) QUORVEL_TRY_(QUORVEL_TRY_NAME_(__COUNTER__), __VA_ARGS__)
// A name of its own for every use, so that one TRY may stand inside another
// (or inside a lambda within one).
#define QUORVEL_TRY_NAME_(n) QUORVEL_TRY_JOIN_(quorvel_try_result_, n)
#define QUORVEL_TRY_JOIN_(a, b) a##b
#define QUORVEL_TRY_(name, ...)                                                      \
  __extension__({                                                                    \
    auto&& name = (__VA_ARGS__);                                                     \
    if (!name) return ::std::unexpected(::std::move(name).error());                  \
    ::std::move(name).value();                                                       \
  })
