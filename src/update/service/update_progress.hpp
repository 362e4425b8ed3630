#pragma once
// What the progress window says of an update the user accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/progress_window.hpp"
#include "update/progress.hpp"

namespace quorvel::update {

// "12.3 MB of 84.5 MB", or "12.3 MB" while the total is unknown; both in the
// unit the larger amount reads best in.
std::string amount_text(std::uint64_t received, std::optional<std::uint64_t> expected);

// The window's title for PRODUCT ("Updating Quorvel").
std::string progress_title(std::string_view product);

// Fetching PRODUCT's version VERSION, or installing it.
toolkit::ProgressView progress_view(const UpdateProgress& progress, std::string_view product, std::string_view version);

// A failure after the user chose to update: MESSAGE, and that version
// RUNNING of PRODUCT goes on.
toolkit::ProgressView failure_view(std::string_view message, std::string_view product, std::string_view running);

}  // namespace quorvel::update
