#pragma once
// The application's built-in configuration context.

#include <string>

#include "config/product.hpp"
#include "toolkit/context.hpp"

namespace quorvel::config {

// Assembles the whole context. Everything in it is a constant of the build;
// the error names what could not be assembled.
Result<toolkit::Context> generate_context();

// Only the service settings, for tools that need no window (the publishers'
// update tool). Same values as generate_context().config.services.
std::map<std::string, nlohmann::json, std::less<>> service_settings();

}  // namespace quorvel::config
