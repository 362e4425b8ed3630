/*
 * Relays update events to the base log while a process-wide atomic switch, initially off, is on.
 */
#include "update/log.hpp"

#include <atomic>

#include "base/log.hpp"

namespace quorvel::update {
namespace {

std::atomic<bool> logging{false};

}  // namespace

void switch_log(bool on) { logging = on; }

void log_event(std::string_view event) {
  if (logging) base::log_line("update", event);
}

}  // namespace quorvel::update
