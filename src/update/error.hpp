#pragma once
// The one error type of the update client: a message, nothing else, because
// callers only ever show or drop it.

#include <expected>
#include <string>

namespace quorvel::update {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace quorvel::update
