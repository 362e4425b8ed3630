/*
 * Carries failures as values: fail wraps a message that converts to a Result of any T.
 */
#pragma once
#include <expected>
#include <string>

namespace quorvel::toolkit {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace quorvel::toolkit
