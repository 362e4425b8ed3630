// A release that changes a version string in a dozen places of a large
// package: the differential download fetches little more than the changed
// bytes, not a whole chunk around each change. The index is written by the
// publisher's own tool and served by a real HTTPS server on loopback.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "loopback_https.hpp"
#include "update/delta/assemble.hpp"
#include "url/url.hpp"

namespace quorvel::update::delta {
namespace {

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

TEST(DeltaChange, AScatteredSmallChangeCostsFarLessThanAChunkPerPlace) {
  testing::EnvScope env;
  testing::isolate(env);
  testing::ScratchDir dir;
  // 4 MiB, with the version written in 12 places 1/3 MiB apart.
  constexpr std::size_t places = 12, apart = 340000;
  std::string old = noise(places * apart + 9000, 31);
  std::string next = old;
  for (std::size_t i = 0; i < places; ++i) {
    const std::size_t at = 1000 + i * apart + i * 977;
    old.replace(at, 13, "Version 0.2.5");
    next.replace(at, 13, "Version 0.3.0");
  }
  testing::write_file(dir / "old", old);
  testing::write_file(dir / "pkg", next);
  const std::string tool = std::string(QUORVEL_BINARY_DIR) + "/bin/quorvel-update";
  const std::string command = "'" + tool + "' index '" + (dir / "pkg").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  testing::LoopbackHttps server(dir.path());
  RequestOptions options;
  options.certificates = server.trusted();
  std::string written;
  std::uint64_t network = 0;
  DeltaOutput output;
  output.on_bytes = [&](std::span<const std::uint8_t> s) {
    written.append(reinterpret_cast<const char*>(s.data()), s.size());
    return Result<void>{};
  };
  output.on_network = [&](std::size_t n) { network += n; };
  const int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto stats = fetch_differential(*url::parse(server.url("/files/pkg")), *url::parse(server.url("/files/pkg.chunks")),
                                        options, fd, output);
  ::close(fd);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_TRUE(written == next);
  EXPECT_LE(stats->requests, 16u);
  // A chunk is 4 KiB at least and 16 KiB on average; a change here costs a
  // few sub-chunks of about 1 KiB each.
  EXPECT_LT(stats->fetched_bytes, places * 4096) << "package bytes fetched for " << places << " changes of 5 bytes";
  EXPECT_EQ(network, stats->index_bytes + stats->fetched_bytes);
}

// A patch release of a large package: with the region index, the client
// fetches the chunk records of the few regions around the changes, not the
// whole base; a client of the chunk index alone updates from the same files.
TEST(DeltaChange, TheRegionIndexLeavesOutTheChunkRecordsOfHeldRegions) {
  testing::EnvScope env;
  testing::isolate(env);
  testing::ScratchDir dir;
  // 16 MiB (about 900 chunks: a base of 18 KiB), changed in 3 places.
  std::string old = noise(16u << 20, 41);
  std::string next = old;
  for (const std::size_t at : {std::size_t{100000}, std::size_t{7u << 20}, std::size_t{15u << 20}}) {
    old.replace(at, 13, "Version 0.2.5");
    next.replace(at, 13, "Version 0.3.0");
  }
  testing::write_file(dir / "old", old);
  testing::write_file(dir / "pkg", next);
  const std::string tool = std::string(QUORVEL_BINARY_DIR) + "/bin/quorvel-update";
  const std::string command = "'" + tool + "' index '" + (dir / "pkg").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(std::filesystem::exists(dir / "pkg.regions"));

  testing::LoopbackHttps server(dir.path());
  RequestOptions options;
  options.certificates = server.trusted();
  const auto run = [&](std::optional<url::Url> regions, std::string& written, std::uint64_t& network) {
    DeltaOutput output;
    output.on_bytes = [&](std::span<const std::uint8_t> s) {
      written.append(reinterpret_cast<const char*>(s.data()), s.size());
      return Result<void>{};
    };
    output.on_network = [&](std::size_t n) { network += n; };
    const int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto stats = fetch_differential(*url::parse(server.url("/files/pkg")), *url::parse(server.url("/files/pkg.chunks")),
                                    regions, options, fd, output);
    ::close(fd);
    return stats;
  };
  std::string by_regions, by_chunks;
  std::uint64_t network = 0, network_chunks = 0;
  const auto stats = run(*url::parse(server.url("/files/pkg.regions")), by_regions, network);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_TRUE(by_regions == next);
  const auto chunks_only = run(std::nullopt, by_chunks, network_chunks);
  ASSERT_TRUE(chunks_only) << chunks_only.error().message;
  EXPECT_TRUE(by_chunks == next);

  const std::uint64_t base = chunks_only->index_bytes - chunks_only->fine_index_bytes;
  const std::uint64_t top_and_records = stats->index_bytes - stats->fine_index_bytes;
  EXPECT_GT(stats->region_index_bytes, 0u);
  // The region index and the records of the regions around 3 changes.
  EXPECT_LT(top_and_records, base / 3) << "of a base of " << base << " bytes";
  EXPECT_EQ(stats->fetched_bytes, chunks_only->fetched_bytes);
  EXPECT_EQ(network, stats->index_bytes + stats->fetched_bytes);
  EXPECT_LE(stats->index_requests, 3u + max_index_requests * 2);

  // A region index of another package is refused before any range of this
  // one is fetched (the caller then downloads the whole package).
  testing::write_file(dir / "other", noise(1u << 20, 5));
  const std::string other = "'" + tool + "' index '" + (dir / "other").string() + "' >/dev/null";
  ASSERT_EQ(std::system(other.c_str()), 0) << other;
  std::string none;
  std::uint64_t spent = 0;
  const auto refused = run(*url::parse(server.url("/files/other.regions")), none, spent);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("another chunk index"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quorvel::update::delta
