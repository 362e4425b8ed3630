/*
 * Hands the arguments after the first to the subcommand the first one names, and returns its exit
 * status. Subcommands join the registry during static initialization, before main searches it; a
 * missing or unknown name ends in the usage text.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"

namespace quorvel::update_tool {
namespace {
std::vector<Command>& registry() {
  // Built on first use, since registrations run from other files' static initializers in no fixed
  // order.
  static std::vector<Command> commands;
  return commands;
}
}  // namespace

bool register_command(const Command& command) {
  registry().push_back(command);
  return true;
}

int usage_error() {
  auto commands = registry();
  std::ranges::sort(commands, {}, &Command::name);
  std::fputs("usage:\n", stderr);
  for (const auto& c : commands) std::fprintf(stderr, "  quorvel-update %.*s\n", int(c.usage.size()), c.usage.data());
  return 2;
}
}  // namespace quorvel::update_tool

int main(int argc, char** argv) {
  using namespace quorvel::update_tool;
  if (argc < 2) return usage_error();
  const std::string name = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : registry())
    if (c.name == name) return c.run(args);
  return usage_error();
}
