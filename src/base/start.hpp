#pragma once
// What the process looked like when it started: its arguments, its
// executable and APPIMAGE, captured once during static initialisation, before
// main() runs. Later changes to the environment, or an executable replaced by
// an update, do not change the answers: a restart starts the same program
// again with the same arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::base {

struct StartSnapshot {
  std::vector<std::string> argv;       // from /proc/self/cmdline
  std::optional<std::string> appimage;  // APPIMAGE, when it was set
  // The canonical path of the running executable, or the operating system's
  // error of reading it.
  Result<std::filesystem::path> executable = fail("not captured");
  // The threads it ran: 1, or more where an emulator (qemu-user) runs
  // threads of its own beside the program's; 0 without /proc.
  std::size_t threads = 0;

  // The file that holds the program: APPIMAGE when it was set, else the
  // executable.
  Result<std::filesystem::path> program_file() const;
};

const StartSnapshot& start_snapshot();

// The threads the process runs now (/proc/self/task); 0 without /proc.
std::size_t running_threads();

// Whether the process runs no thread beyond those it started with: the
// calling thread is then the program's only one, as fork() and a
// restriction of the calling thread need.
bool only_the_starting_threads();

}  // namespace quorvel::base
