#pragma once
// The update task's debug log: with QUORVEL_UPDATE_LOG=1 in the program's
// environment at its start, one line an event on standard error, "[update]
// EVENT" (the check's failure, no update, the prompt's answer, why a
// differential download fell back, the download's failure). Off otherwise;
// nothing is written then. The program switches it once, from the start
// state it captured (the shell before its toolkit starts, the update helper
// at its own start, from the environment it inherits).

#include <string_view>

namespace quorvel::update {

void switch_log(bool on);
void log_event(std::string_view event);

}  // namespace quorvel::update
