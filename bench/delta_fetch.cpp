// Benchmark driver: the network side of a differential update, alone: the
// chunk index, the old file, the ranges; the new file written to OUT.
// delta-fetch PACKAGE-URL INDEX-URL OLD-FILE OUT [REGIONS-URL]
// Prints {"index":…,"regions":…,"fine":…,"index_requests":…,"fetched":…,"reused":…,
// "requests":…,"network":…} (bytes; "regions" is the part of "index" that
// is the region index, "fine" the part that is sub-chunk records),
// or {"failed":true,"network":…} and exits 3 when the attempt gives up.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "update/delta/assemble.hpp"
#include "update/download.hpp"
#include "url/url.hpp"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 5 && argc != 6) {
    std::fputs("usage: delta-fetch PACKAGE-URL INDEX-URL OLD-FILE OUT [REGIONS-URL]\n", stderr);
    return 2;
  }
  auto package = url::parse(argv[1]);
  auto index = url::parse(argv[2]);
  std::optional<url::Url> regions;
  if (argc == 6) {
    auto parsed = url::parse(argv[5]);
    if (!parsed) {
      std::fputs("invalid URL\n", stderr);
      return 2;
    }
    regions = std::move(*parsed);
  }
  if (!package || !index) {
    std::fputs("invalid URL\n", stderr);
    return 2;
  }
  const int old_fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (old_fd < 0 || out_fd < 0) {
    std::perror("open");
    return 1;
  }
  std::uint64_t network = 0;
  update::RequestOptions options;
  options.certificates = update::capture_start_state().certificates;
  update::delta::DeltaOutput output;
  output.on_bytes = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    if (::write(out_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return fail("write failed");
    return {};
  };
  output.on_network = [&](std::size_t n) { network += n; };
  output.ceiling = update::package_ceiling;
  auto stats = update::delta::fetch_differential(*package, *index, regions, options, old_fd, output);
  ::close(out_fd);
  if (!stats) {
    // What the failed attempt cost before a full download would start.
    std::printf("{\"failed\":true,\"network\":%llu}\n", static_cast<unsigned long long>(network));
    std::fprintf(stderr, "%s\n", stats.error().message.c_str());
    return 3;
  }
  std::printf("{\"index\":%llu,\"regions\":%llu,\"fine\":%llu,\"index_requests\":%zu,\"fetched\":%llu,\"reused\":%llu,"
              "\"requests\":%zu,\"network\":%llu}\n",
              static_cast<unsigned long long>(stats->index_bytes),
              static_cast<unsigned long long>(stats->region_index_bytes),
              static_cast<unsigned long long>(stats->fine_index_bytes),
              stats->index_requests, static_cast<unsigned long long>(stats->fetched_bytes),
              static_cast<unsigned long long>(stats->reused_bytes), stats->requests,
              static_cast<unsigned long long>(network));
  return 0;
}
