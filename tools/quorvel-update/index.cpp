// index: writes the chunk index of a package beside it (PACKAGE.chunks), for
// clients that fetch only the chunks they do not have.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "commands.hpp"
#include "inputs.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"

namespace quorvel::update_tool {
namespace {

namespace delta = update::delta;

// Written to a temporary name beside OUTPUT first, then renamed: a reader
// never sees half an index.
Result<void> write_whole(const std::string& output, std::span<const std::uint8_t> bytes) {
  const std::string temporary = output + ".part";
  base::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return fail(temporary + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      file.reset();
      ::unlink(temporary.c_str());
      return fail(temporary + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0 || ::rename(temporary.c_str(), output.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail(output + ": " + std::strerror(err));
  }
  return {};
}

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

  base::UniqueFd file(::open(package->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_with(*package + ": " + std::strerror(errno));
  auto chunks = delta::chunk_file(file.get(), delta::default_chunk_params);
  file.reset();
  if (!chunks) return fail_with(*package + ": " + chunks.error().message);
  const auto index = delta::make_index(std::move(*chunks), delta::default_chunk_params);
  if (index.total_size == 0) return fail_with(*package + ": an empty file has no chunk index");
  if (index.total_size > delta::max_indexed_size) return fail_with(*package + ": too large for a chunk index");

  const auto bytes = delta::write_index(index);
  // What a client would refuse is not written at all.
  if (auto read = delta::read_index(bytes); !read) return fail_with(read.error().message);
  if (auto written = write_whole(*output, bytes); !written) return fail_with(written.error().message);
  std::printf("%s: %zu chunks of %llu bytes, index %zu bytes\n", output->c_str(), index.chunks.size(),
              static_cast<unsigned long long>(index.total_size), bytes.size());
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(index, "index", "index PACKAGE [--output FILE]", run_index);

}  // namespace quorvel::update_tool
