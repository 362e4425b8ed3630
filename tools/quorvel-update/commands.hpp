#pragma once
// The publishers' tool: one source file per subcommand, each registering
// itself with QUORVEL_UPDATE_COMMAND.

#include <span>
#include <string>
#include <string_view>

namespace quorvel::update_tool {

// A subcommand gets its own arguments (after its name) and returns the exit
// status: 0 success, 1 failure (message on standard error), 2 wrong usage.
using CommandFn = int (*)(std::span<const std::string> args);

struct Command {
  std::string_view name;
  std::string_view usage;  // e.g. "verify FILE SIGNATURE-FILE [--pubkey KEY]"
  CommandFn run;
};

bool register_command(const Command& command);

// Prints the whole usage to standard error and returns 2.
int usage_error();

}  // namespace quorvel::update_tool

#define QUORVEL_UPDATE_COMMAND(ident, name, usage, fn) \
  static const bool ident##_registered =               \
      ::quorvel::update_tool::register_command({name, usage, fn})
