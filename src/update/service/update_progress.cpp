/*
 * Turns the state of an update into the texts and the bar of the progress window. The functions
 * keep no state, so each report is turned into a complete view of its own.
 */
#include "update/service/update_progress.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quorvel::update {

std::string amount_text(std::uint64_t received, std::optional<std::uint64_t> expected) {
  struct Unit {
    double size;
    const char* name;
  };
  // Ordered from large to small: the first unit that the larger amount reaches serves both
  // amounts. With 500000 of 84500000 bytes that is MB, giving "0.5 MB of 84.5 MB".
  static constexpr std::array<Unit, 3> units{{{1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}}};
  const std::uint64_t largest = expected ? std::max(received, *expected) : received;
  const auto in_unit = [&](std::uint64_t bytes) -> std::string {
    for (const Unit& unit : units) {
      if (static_cast<double>(largest) < unit.size) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / unit.size, unit.name);
      return text;
    }
    // Reached only when the larger amount is below 1000, where the exact count is shown.
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  };
  if (!expected) return in_unit(received);
  return in_unit(received) + " of " + in_unit(*expected);
}

std::string progress_title(std::string_view product) { return "Updating " + std::string(product); }

toolkit::ProgressView progress_view(const UpdateProgress& progress, std::string_view product,
                                    std::string_view version) {
  toolkit::ProgressView view;
  if (progress.stage == UpdateProgress::Stage::install) {
    view.headline = "Installing…";
    return view;
  }
  view.headline = "Downloading " + std::string(product) + " " + std::string(version) + "…";
  // Nothing to count until the first bytes or the total.
  if (progress.received > 0 || progress.expected) view.detail = amount_text(progress.received, progress.expected);
  // A total of 0 would mean a division by zero, so the fraction is then left unset, as it is for
  // an unknown total. More bytes than announced stay at a full bar: 90 of 80 would be 1.125 and
  // becomes 1.0.
  if (progress.expected && *progress.expected > 0)
    view.fraction = std::min(1.0, static_cast<double>(progress.received) / static_cast<double>(*progress.expected));
  return view;
}

toolkit::ProgressView failure_view(std::string_view message, std::string_view product, std::string_view running) {
  toolkit::ProgressView view;
  view.headline = "The update could not be installed: " + std::string(message);
  view.detail = std::string(product) + " " + std::string(running) + " keeps running.";
  view.failed = true;
  return view;
}

}  // namespace quorvel::update
