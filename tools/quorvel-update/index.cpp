// index: writes the chunk index of a package beside it (PACKAGE.chunks), for
// clients that fetch only the chunks they do not have.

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
  if (auto written = write_atomically(*output, *bytes); !written) return fail_with(written.error().message);
  const std::size_t count = (bytes->size() - update::delta::index_header_size) / update::delta::index_record_size;
  auto index = update::delta::read_index(*bytes);
  std::printf("%s: %zu chunks of %llu bytes, index %zu bytes\n", output->c_str(), count,
              static_cast<unsigned long long>(index ? index->total_size : 0), bytes->size());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(index, "index", "index PACKAGE [--output FILE]", run_index);

}  // namespace quorvel::update_tool
