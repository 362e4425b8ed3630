// apply: verifies a package exactly as a downloaded update is verified and
// only then installs it, as the shell would after an accepted update.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"
#include "update/install.hpp"
#include "update/marker.hpp"

namespace quorvel::update_tool {
namespace {

// Options and positionals may be mixed in any order. Nothing is verified or installed until the
// whole command line has been accepted.
int run_apply(std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::optional<std::string> executable, pubkey, kind_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Points at the variable the option fills, or is null when the word is no known option.
    std::optional<std::string>* option = args[i] == "--executable" ? &executable
                                         : args[i] == "--pubkey"   ? &pubkey
                                         : args[i] == "--kind"     ? &kind_text
                                                                   : nullptr;
    if (option) {
      // Rejects an option that is the last word, and one given twice: in "--kind deb --kind rpm"
      // the second finds its variable already set.
      if (i + 1 >= args.size() || *option) return usage_error();
      *option = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage_error();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2 || !executable || executable->empty()) return usage_error();

  // Without --kind, the kind this program itself reports decides how the package is installed.
  update::PackageKind kind = update::package_kind();
  if (kind_text) {
    const auto named = update::linux_package_kind(*kind_text);
    if (!named) return usage_error();
    kind = *named;
  }

  // install() gets the bytes held by the verified result, not the path, so it must stay behind
  // this check.
  auto package = verified_package(positional[0], positional[1], pubkey);
  if (!package) return fail_with(package.error().message);
  if (auto installed = update::install(package->bytes(), *executable, kind); !installed)
    return fail_with(installed.error().message);
  std::printf("Installed %s\n", executable->c_str());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(apply, "apply",
                       "apply PACKAGE SIGNATURE-FILE --executable PATH [--pubkey KEY] [--kind appimage|deb|rpm]",
                       run_apply);

}  // namespace quorvel::update_tool
