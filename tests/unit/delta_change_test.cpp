// A release that changes a version string in a dozen places of a large
// package: the differential download fetches little more than the changed
// bytes, not a whole chunk around each change. The index is written by the
// publisher's own tool and served by a real HTTPS server on loopback.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace
}  // namespace quorvel::update::delta
