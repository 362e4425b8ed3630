#pragma once
// The server started by the launcher, handed over to the shell program across
// exec. A pipe holds one record (format version, process id, port, token, the
// descriptor of the write end of the server's standard input); the variable
// QUORVEL_SERVER_HANDOFF names the pipe's read end. Nothing but the two
// descriptors and the variable crosses, so the token is in no program's
// arguments or environment but the server's.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "shell/server.hpp"

namespace quorvel::shell {

inline constexpr const char* handoff_variable = "QUORVEL_SERVER_HANDOFF";

// The shell program, beside the launcher.
inline constexpr std::string_view shell_program_name = "quorvel-shell";

// The launcher's side: writes STARTED's record into a new pipe, names it in
// the environment and replaces this process with PROGRAM, given ARGV as it
// is. Returns only when that fails.
Result<void> exec_with_handoff(const StartedServer& started, const std::filesystem::path& program, char* const argv[]);

// A record's fields, when RECORD is one: "1 PID PORT TOKEN FD\n", each a
// decimal number but the token (the 36-character form of a version-4 UUID).
struct HandoffRecord {
  pid_t pid;
  std::uint16_t port;
  std::string token;
  int stdin_fd;
};
std::optional<HandoffRecord> parse_handoff(std::string_view record);

// The shell program's side, before it starts anything: the server handed
// over, if there is one. The variable is removed, so nothing started later
// inherits it, and the pipe is closed. A record that does not describe a
// server this process started (a child of its own, leading its own process
// group, with its input pipe open here) is ignored, and the caller starts a
// server itself; the input pipe it names, if one is open here, is closed.
std::optional<StartedServer> take_handoff();

}  // namespace quorvel::shell
