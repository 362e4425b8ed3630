// manifest: writes a platform-form update manifest for the given packages to
// standard output, checked with the same reader the shell uses.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"
#include "publish.hpp"

namespace quorvel::update_tool {
namespace {

// One package argument split into its parts; signature_file is a path here and is read later by
// run_manifest.
struct Package {
  std::string key, url, signature_file;
};

// KEY=URL,SIGNATURE-FILE; the last comma splits, as URLs may hold commas.
std::optional<Package> parse_package(const std::string& arg) {
  // The first equals sign ends the key, so the URL may hold more of them. A signature path cannot
  // hold a comma, because the last one splits.
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  const auto comma = arg.rfind(',');
  // The URL needs at least one character: in "k=,s" the comma is at 2, below 1 + 2, and is
  // refused, while "k=u,s" has it at 3 and passes. A trailing comma, which leaves no signature
  // file, is refused too.
  if (comma == std::string::npos || comma < eq + 2 || comma + 1 == arg.size()) return std::nullopt;
  return Package{arg.substr(0, eq), arg.substr(eq + 1, comma - eq - 1), arg.substr(comma + 1)};
}

int run_manifest(std::span<const std::string> args) {
  std::optional<std::string> version, notes, date, rollout;
  std::vector<Package> packages;
  std::map<std::string, std::string> chunks;   // platform key -> chunk index URL
  std::map<std::string, std::string> regions;  // platform key -> region index URL
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--chunks" || arg == "--regions") {
      // KEY=URL: the chunk index (or its region index) of that platform's package.
      if (i + 1 >= args.size()) return usage_error();
      const std::string& value = args[++i];
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return usage_error();
      auto& into = arg == "--chunks" ? chunks : regions;
      // emplace leaves an existing entry alone and returns false in second, which is how a
      // repeated key is noticed before its first URL could be lost.
      if (!into.emplace(value.substr(0, eq), value.substr(eq + 1)).second)
        return fail_with((arg == "--chunks" ? "chunk index of `" : "region index of `") + value.substr(0, eq) +
                         "` given twice");
    } else if (arg == "--version" || arg == "--notes" || arg == "--date" || arg == "--rollout") {
      // slot refers to one of the four optionals, so a filled slot means the option was already
      // given, and that counts as wrong usage.
      auto& slot = arg == "--version" ? version : arg == "--notes" ? notes : arg == "--date" ? date : rollout;
      if (i + 1 >= args.size() || slot) return usage_error();
      slot = args[++i];
    } else if (arg.starts_with("--")) {
      return usage_error();
    } else if (auto package = parse_package(arg)) {
      packages.push_back(std::move(*package));
    } else {
      return usage_error();
    }
  }
  if (!version || packages.empty()) return usage_error();
  std::optional<unsigned> share;
  if (rollout) {
    // A bad percentage is reported with its own message and status 1, not with the usage text.
    auto parsed = parse_rollout(*rollout);
    if (!parsed) return fail_with(parsed.error().message);
    share = *parsed;
  }

  std::vector<PlatformPackage> entries;
  for (const auto& p : packages) {
    const auto signature = signature_text(p.signature_file);
    if (!signature) return fail_with(signature.error().message);
    PlatformPackage entry{p.key, p.url, *signature, std::nullopt, std::nullopt};
    // Matched URLs are taken out of the maps, so what is left after the loop belongs to no
    // package. If a package key is repeated, the second entry finds no URL here, but manifest_text
    // then refuses the duplicate.
    if (auto it = chunks.find(p.key); it != chunks.end()) {
      entry.chunks = it->second;
      chunks.erase(it);
    }
    if (auto it = regions.find(p.key); it != regions.end()) {
      entry.regions = it->second;
      regions.erase(it);
    }
    entries.push_back(std::move(entry));
  }
  // A leftover key is often a misspelt one; without this stop the package would be published
  // without its index. The map is sorted, so the first key in order is named.
  if (!chunks.empty()) return fail_with("chunk index for `" + chunks.begin()->first + "`, which has no package");
  if (!regions.empty()) return fail_with("region index for `" + regions.begin()->first + "`, which has no package");

  // Standard output gets nothing until the whole text has passed its checks, so a failed run never
  // leaves half a manifest in a redirected file.
  auto text = manifest_text({*version, notes, date, share}, entries);
  if (!text) return fail_with(text.error().message);
  std::printf("%s\n", text->c_str());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(manifest, "manifest",
                       "manifest --version V [--notes TEXT] [--date RFC3339] [--rollout PERCENT] [--chunks KEY=URL]... [--regions KEY=URL]... "
                       "KEY=URL,SIGNATURE-FILE...",
                       run_manifest);

}  // namespace quorvel::update_tool
