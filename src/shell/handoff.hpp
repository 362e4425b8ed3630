#pragma once
// The server started by the launcher, handed over to the shell program across
// exec. A pipe holds one record (format version, process id, port, token, the
// descriptor of the write end of the server's standard input, the launcher's
// own program, which a restart starts again); the variable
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
// is. LAUNCHER is this program's own file (an absolute path). Returns only
// when that fails.
Result<void> exec_with_handoff(const StartedServer& started, const std::filesystem::path& program,
                               const std::filesystem::path& launcher, char* const argv[]);

// The record of STARTED and LAUNCHER.
std::string handoff_record(const StartedServer& started, const std::filesystem::path& launcher);

// A record's fields, when RECORD is one: "2 PID PORT TOKEN FD LAUNCHER\n",
// each a decimal number but the token (the 36-character form of a version-4
// UUID) and the launcher, an absolute path: everything after the fifth
// space up to the final newline.
struct HandoffRecord {
  pid_t pid;
  std::uint16_t port;
  std::string token;
  int stdin_fd;
  std::filesystem::path launcher;
};
std::optional<HandoffRecord> parse_handoff(std::string_view record);

struct HandedOver {
  StartedServer started;
  // The program the user started, which handed the server over.
  std::filesystem::path launcher;
};

// The shell program's side, before it starts anything: the server handed
// over, if there is one. The variable is removed, so nothing started later
// inherits it, and the pipe is closed. A record that does not describe a
// server this process started (a child of its own, leading its own process
// group, with its input pipe open here) is ignored, and the caller starts a
// server itself; the input pipe it names, if one is open here and was
// inherited (not closed on exec), is closed.
std::optional<HandedOver> take_handoff();

}  // namespace quorvel::shell
