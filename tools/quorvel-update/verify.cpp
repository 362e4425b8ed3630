// verify: checks a package against its minisign signature file exactly as the
// shell checks a downloaded update.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"

namespace quorvel::update_tool {
namespace {

int run_verify(std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::optional<std::string> pubkey;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pubkey") {
      if (i + 1 >= args.size() || pubkey) return usage_error();
      pubkey = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage_error();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage_error();

  if (auto package = verified_package(positional[0], positional[1], pubkey); !package)
    return fail_with(package.error().message);
  std::puts("Signature verified");
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(verify, "verify", "verify FILE SIGNATURE-FILE [--pubkey KEY]", run_verify);

}  // namespace quorvel::update_tool
