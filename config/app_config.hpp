#pragma once
// The application's built-in configuration context.

#include <string>

#include "toolkit/context.hpp"

namespace quorvel::config {

inline constexpr std::string_view product_name = "Quorvel";
// The product's version; a test build may say another (build_settings.hpp).
inline constexpr std::string_view version = "0.2.5";
inline constexpr std::string_view identifier = "fenwold.quorvel";

// Assembles the whole context. Everything in it is a constant of the build;
// the error names what could not be assembled.
Result<toolkit::Context> generate_context();

// Only the service settings, for tools that need no window (the publishers'
// update tool). Same values as generate_context().config.services.
std::map<std::string, nlohmann::json, std::less<>> service_settings();

}  // namespace quorvel::config
