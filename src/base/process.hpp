#pragma once
// Starting child processes: one posix_spawn site for the whole program.
//
//   auto child = TRY(base::spawn({.argv = {"dpkg", "-i", path}, .default_signals = true}));
//   int status = TRY(child.wait());

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::base {

// What the child's descriptor TARGET is made of before the program starts.
struct FdAction {
  int target = -1;
  int source = -1;          // dup2(source, target) when no path is given
  std::string path = {};    // else open(path, flags) as target
  int flags = 0;

  static FdAction dup(int source, int target) { return {target, source, {}, 0}; }
  static FdAction open(int target, std::string path, int flags) { return {target, -1, std::move(path), flags}; }
};

struct SpawnOptions {
  // ARGV[0] is what the program sees as its name.
  std::vector<std::string> argv = {};
  // The file to run: ARGV[0] when empty. A name without '/' is looked up on
  // PATH.
  std::string program = {};
  // Set on top of the inherited environment, in this order; a variable of
  // the same name is replaced.
  std::vector<std::pair<std::string, std::string>> environment = {};
  std::optional<std::filesystem::path> working_directory = {};
  // Applied in order.
  std::vector<FdAction> fd_actions = {};
  // Every descriptor from 3 up is closed in the child (after FD_ACTIONS).
  bool close_other_fds = false;
  // The child leads a process group of its own, so that a signal to the
  // group reaches what it starts as well.
  bool new_process_group = false;
  // The child leads a session of its own, and so a process group of its own
  // too: it has no controlling terminal, and no terminal's job control (a
  // background job stopped for writing to it under `stty tostop`, or for
  // reading from it) reaches it or what it starts. Implies a new group.
  bool new_session = false;
  // No signal blocked and every signal at its default disposition in the
  // child, whatever this process ignores or blocks.
  bool default_signals = false;
};

// A started child. It is waited for once: by wait(), or by the destructor
// (which blocks until the child has ended), unless released.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The exit status; a child ended by a signal counts as -1.
  Result<int> wait();
  // Nobody waits for the child any more; its id is returned.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_;
};

// The error message is the operating system's text ("No such file or
// directory") for a program that cannot be started, a working directory
// that cannot be entered, or a descriptor action that fails.
Result<Process> spawn(const SpawnOptions& options);

}  // namespace quorvel::base
