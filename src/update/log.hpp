#pragma once
// The update task's debug log: with QUORVEL_UPDATE_LOG=1 in the program's
// environment at its start, one line an event on standard error, "[update]
// EVENT" (the check's failure, no update, the prompt's answer, why a
// differential download fell back, the download's failure). Off otherwise;
// nothing is written then. Header-only, for the client and the application
// side alike: each reads the switch from the start state it has.

#include <string_view>

#include "base/log.hpp"
#include "update/start_state.hpp"

namespace quorvel::update {

inline void log_event(std::string_view event) {
  if (start_state().log) base::log_line("update", event);
}

}  // namespace quorvel::update
