// index: writes the chunk index of a package beside it (PACKAGE.chunks), for
// clients that fetch only the chunks they do not have, and its region index
// (PACKAGE.regions), the top level with which they fetch only the chunk
// records of the regions they do not have.

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "commands.hpp"
#include "inputs.hpp"
#include "publish.hpp"
#include "update/delta/chunk_index.hpp"

namespace quorvel::update_tool {
namespace {

int run_index(std::span<const std::string> args) {
  std::optional<std::string> package, output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--output") {
      if (i + 1 >= args.size() || output) return usage_error();
      output = args[++i];
    } else if (args[i].starts_with("--") || package) {
      return usage_error();
    } else {
      package = args[i];
    }
  }
  if (!package) return usage_error();
  if (!output) output = *package + ".chunks";

  auto bytes = index_of_file(*package);
  if (!bytes) return fail_with(bytes.error().message);
  auto regions = regions_of_index(*bytes);
  if (!regions) return fail_with(*package + ": " + regions.error().message);
  // The region index names the chunk index, so it is written after it.
  if (auto written = write_atomically(*output, *bytes); !written) return fail_with(written.error().message);
  const std::string regions_file = regions_path(*output);
  if (auto written = write_atomically(regions_file, *regions); !written) return fail_with(written.error().message);
  auto index = update::delta::read_whole_index(*bytes);
  if (!index) return fail_with(index.error().message);
  std::printf("%s: %zu chunks and %zu sub-chunks of %llu bytes, index %zu bytes (base %llu)\n", output->c_str(),
              index->chunks.size(), index->fine.size(), static_cast<unsigned long long>(index->total_size),
              bytes->size(), static_cast<unsigned long long>(index->base_size()));
  std::printf("%s: region index %zu bytes\n", regions_file.c_str(), regions->size());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(index, "index", "index PACKAGE [--output FILE]", run_index);

}  // namespace quorvel::update_tool
