// Range requests of a differential download against a real HTTPS file server
// on loopback: what counts as the range asked for, and every answer that
// sends the client back to the full download.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "loopback_https.hpp"
#include "update/delta/assemble.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/range_fetch.hpp"
#include "url/url.hpp"

namespace quorvel::update::delta {
namespace {

using testing::EnvScope;
using testing::LoopbackHttps;
using testing::ScratchDir;

std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class RangeFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    package_ = new std::string(package_bytes(2 * 1024 * 1024 + 5));
    testing::write_file(*dir_ / "pkg", *package_);
    index_ = new ChunkIndex(make_index(chunk_bytes(as_bytes(*package_), default_chunk_params), default_chunk_params));
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete index_;
    delete package_;
    delete dir_;
  }
  void SetUp() override { testing::isolate(env_); }
  // Requests that trust the test CA.
  static RequestOptions trusting() {
    RequestOptions options;
    options.certificates = server_->trusted();
    return options;
  }

  static url::Url at(std::string_view path) { return *url::parse(server_->url(path)); }

  struct Fetched {
    Result<void> result;
    std::string body;
  };
  Fetched fetch(std::string_view path, std::uint64_t offset, std::uint64_t length,
                std::uint64_t total = package_->size()) {
    Fetched out{{}, {}};
    out.result = fetch_range(at(path), trusting(), connections_, offset, length, total, [&](std::span<const std::uint8_t> s) {
      out.body.append(reinterpret_cast<const char*>(s.data()), s.size());
      return Result<void>{};
    });
    return out;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline std::string* package_ = nullptr;
  static inline ChunkIndex* index_ = nullptr;
  static inline LoopbackHttps* server_ = nullptr;
  EnvScope env_;
  ConnectionCache connections_;
};

TEST(ContentRange, ReadsOnlyAWholeByteRange) {
  EXPECT_EQ(parse_content_range("bytes 0-9/10"), (ContentRange{0, 9, 10}));
  EXPECT_EQ(parse_content_range("bytes 100-199/5000"), (ContentRange{100, 199, 5000}));
  for (std::string_view refused : {"bytes */10", "bytes 0-9/*", "bytes 5-4/10", "bytes 0-10/10", "items 0-9/10",
                                   "bytes 0-9", "bytes -9/10", "bytes 0-+9/10", "bytes 0-9/10 ", "bytes 0-99999999999999999999/1"})
    EXPECT_FALSE(parse_content_range(refused)) << refused;
}

TEST_F(RangeFetch, DeliversExactlyTheRangeAskedFor) {
  const auto start = fetch("/files/pkg", 0, 1000);
  ASSERT_TRUE(start.result) << start.result.error().message;
  EXPECT_EQ(start.body, package_->substr(0, 1000));
  const auto end = fetch("/files/pkg", package_->size() - 77, 77);
  ASSERT_TRUE(end.result) << end.result.error().message;
  EXPECT_EQ(end.body, package_->substr(package_->size() - 77));
  const auto requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2]["headers"]["range"], "bytes=0-999");
  EXPECT_EQ(requests.back()["headers"]["range"], "bytes=2097080-2097156");
}

// Each of these answers means the whole package is to be downloaded instead.
TEST_F(RangeFetch, RefusesEveryAnswerThatIsNotTheRange) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t offset, length, total;
    const char* message;
  };
  const std::uint64_t size = package_->size();
  const Case cases[] = {
      {"range ignored", "/norange/pkg", 0, 1000, size, "the server ignored the request for range 0-999 of"},
      {"another range", "/offrange/pkg", 1000, 1000, size, "with another range (bytes 1001-2000/2097157)"},
      {"the file changed size", "/files/pkg", 0, 1000, size + 1, "with another range (bytes 0-999/2097157)"},
      {"outside the file", "/files/pkg", size, 0, size + 10, "range outside the package"},
      {"not satisfiable", "/files/pkg", size, 10, size + 10, "failed with status: 416 Range Not Satisfiable"},
      {"not found", "/files/nothing", 0, 10, size, "failed with status: 404 Not Found"},
      {"cut short", "/truncated/pkg", 0, 100000, size, "receiving the response from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fetch(c.path, c.offset, c.length, c.total);
    ASSERT_FALSE(got.result);
    EXPECT_NE(got.result.error().message.find(c.message), std::string::npos) << got.result.error().message;
    if (std::string_view(c.name) != "cut short") {
      EXPECT_TRUE(got.body.empty()) << "no byte of a refused answer is taken";
    }
  }
}

TEST_F(RangeFetch, ReusesOneConnectionForARunOfRanges) {
  const std::size_t before = server_->requests().size();
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto got = fetch("/files/pkg", i * 10000, 5000);
    ASSERT_TRUE(got.result) << got.result.error().message;
  }
  const auto requests = server_->requests();
  std::set<int> ports;
  for (std::size_t i = before; i < requests.size(); ++i) ports.insert(requests[i]["port"].get<int>());
  EXPECT_EQ(requests.size() - before, 5u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RangeFetch, ChecksEveryChunkAgainstTheIndex) {
  const auto& chunks = index_->chunks;
  ASSERT_GE(chunks.size(), 6u);
  const FetchRange middle{chunks[2].offset, std::uint64_t{chunks[2].length} + chunks[3].length + chunks[4].length, 2, 3};
  std::string body;
  const auto collect = [&](std::span<const std::uint8_t> s) {
    body.append(reinterpret_cast<const char*>(s.data()), s.size());
    return Result<void>{};
  };
  auto good = fetch_chunks(at("/files/pkg"), trusting(), connections_, *index_, middle, collect);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(body, package_->substr(middle.offset, middle.length));

  // The same range of another file of the same size: the first chunk that
  // differs fails the fetch.
  std::string changed = *package_;
  changed[chunks[3].offset + 5] ^= 1;
  testing::write_file(*dir_ / "changed", changed);
  body.clear();
  auto bad = fetch_chunks(at("/files/changed"), trusting(), connections_, *index_, middle, collect);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "chunk 3 of the new package does not match the chunk index");
  EXPECT_LT(body.size(), middle.length);

  // A verifier takes no bytes beyond its chunks.
  ChunkVerifier verifier(*index_, 0, 1);
  EXPECT_TRUE(verifier.feed(as_bytes(*package_).first(chunks[0].length)));
  EXPECT_TRUE(verifier.complete());
  EXPECT_FALSE(verifier.feed(as_bytes(*package_).subspan(chunks[0].length, 1)));
}

// The whole differential download: index, old file, plan, ranges.
class Differential : public RangeFetch {
 protected:
  static void SetUpTestSuite() {
    RangeFetch::SetUpTestSuite();
    // The old file: the package with a run removed near its start and
    // another changed near its end.
    std::string old = *package_;
    old.erase(300000, 50000);
    for (std::size_t i = 1800000; i < 1810000; ++i) old[i] = static_cast<char>(~old[i]);
    testing::write_file(*dir_ / "old", old);
    const auto bytes = write_index(*index_);
    testing::write_file(*dir_ / "pkg.chunks", std::string(bytes.begin(), bytes.end()));
    testing::write_file(*dir_ / "garbage.chunks", "QVCHUNKS and then nothing that reads");
    testing::write_file(*dir_ / "huge.chunks", std::string(index_magic) + std::string(max_index_size, 'x'));
    testing::write_file(*dir_ / "other.bin", std::string(max_index_size / 2, 'x'));
    std::string unrelated = package_bytes(300000);
    for (auto& c : unrelated) c = static_cast<char>(c ^ 0xa5);
    testing::write_file(*dir_ / "unrelated", unrelated);
  }

  struct Outcome {
    Result<DeltaStats> stats;
    std::string written;
    std::uint64_t network = 0;
    std::optional<std::uint64_t> size;  // as told before the assembly
    std::vector<nlohmann::json> requests;  // those of this run
  };
  Outcome run(std::string_view package, std::string_view index, const char* old = "old") {
    const std::size_t before = server_->requests().size();
    Outcome out{fail("not run"), {}, 0, std::nullopt, {}};
    const int fd = ::open((*dir_ / old).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    DeltaOutput output;
    output.on_bytes = [&](std::span<const std::uint8_t> s) {
      out.written.append(reinterpret_cast<const char*>(s.data()), s.size());
      return Result<void>{};
    };
    output.on_size = [&](std::uint64_t total) {
      out.size = total;
      return Result<void>{};
    };
    output.on_network = [&](std::size_t n) { out.network += n; };
    out.stats = fetch_differential(at(package), at(index), trusting(), fd, output);
    ::close(fd);
    auto all = server_->requests();
    out.requests.assign(all.begin() + std::ptrdiff_t(before), all.end());
    return out;
  }
};

TEST_F(Differential, BuildsTheNewPackageFromTheOldFileAndRanges) {
  const auto got = run("/files/pkg", "/files/pkg.chunks");
  ASSERT_TRUE(got.stats) << got.stats.error().message;
  EXPECT_TRUE(got.written == *package_);
  EXPECT_EQ(got.size, package_->size());
  EXPECT_EQ(got.stats->index_bytes, write_index(*index_).size());
  EXPECT_EQ(got.stats->fetched_bytes + got.stats->reused_bytes, package_->size());
  EXPECT_LT(got.stats->fetched_bytes, package_->size() / 4);
  EXPECT_EQ(got.network, got.stats->index_bytes + got.stats->fetched_bytes);
  // The index, then only ranges of the package, over one connection.
  ASSERT_EQ(got.requests.size(), 1 + got.stats->requests);
  EXPECT_EQ(got.requests[0]["url"], "/files/pkg.chunks");
  std::set<int> ports;
  for (std::size_t i = 1; i < got.requests.size(); ++i) {
    EXPECT_EQ(got.requests[i]["url"], "/files/pkg");
    EXPECT_TRUE(got.requests[i]["headers"].contains("range"));
    ports.insert(got.requests[i]["port"].get<int>());
  }
  EXPECT_EQ(ports.size(), 1u);
}

// Each of these sends the client to the full download.
TEST_F(Differential, FailsOnEveryUnusableIndexOrAnswer) {
  struct Case {
    const char* name;
    std::string package, index;
    const char* old;
    const char* message;
    std::size_t requests;  // made before giving up
  };
  const Case cases[] = {
      {"no index", "/files/pkg", "/files/nothing.chunks", "old", "the chunk index request failed with status: 404 Not Found", 1},
      {"an index that does not read", "/files/pkg", "/files/garbage.chunks", "old", "unusable chunk index: ", 1},
      {"another file under the index's name", "/files/pkg", "/files/other.bin", "old", "unusable chunk index: not a chunk index", 1},
      {"an index too large", "/files/pkg", "/files/huge.chunks", "old", "unusable chunk index: larger than 8 MiB", 1},
      {"an index too large, undeclared", "/files/pkg", "/chunked/huge.chunks", "old", "unusable chunk index: larger than 8 MiB", 1},
      {"nothing to reuse", "/files/pkg", "/files/pkg.chunks", "unrelated", "the old file holds no chunk of the new package", 1},
      {"ranges ignored", "/norange/pkg", "/files/pkg.chunks", "old", "the server ignored the request for range", 2},
      {"another file under the name", "/files/changed", "/files/pkg.chunks", "old", "does not match the chunk index", 2},
  };
  std::string changed = *package_;
  for (auto& c : changed) c = static_cast<char>(c ^ 0x5a);
  testing::write_file(*dir_ / "changed", changed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run(c.package, c.index, c.old);
    ASSERT_FALSE(got.stats);
    EXPECT_NE(got.stats.error().message.find(c.message), std::string::npos) << got.stats.error().message;
    EXPECT_EQ(got.requests.size(), c.requests);
    EXPECT_LT(got.network, std::uint64_t{max_index_size} + 256 * 1024) << "the transfer went on";
    if (std::string_view(c.name) == "another file under the index's name") {
      EXPECT_LT(got.network, 1u << 20) << "it ended at its first bytes";
    }
  }
}

}  // namespace
}  // namespace quorvel::update::delta
