// Range requests of a differential download against a real HTTPS file server
// on loopback: what counts as the range asked for, and every answer that
// sends the client back to the full download.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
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

// Makes noise with an xorshift generator from a fixed start, so each run sees the same bytes and
// the same chunk borders. A shorter result is the beginning of a longer one: package_bytes(300000)
// equals the first 300000 bytes of the 2 MiB package, which matters wherever a file is meant to
// share nothing with it.
std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : bytes) {
    // The state must not be zero, since shifts and exclusive-ors of zero stay zero. Changing the
    // start value or the shifts changes the package and so the chunks that the tests below pick by
    // number.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

// A view, not a copy: the string must outlive the span and must not be resized while it is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One directory, package, index and server serve the whole suite, because starting the server
// means starting a process. The environment and the connection cache belong to each test. The
// request log is shared too, so a test looks at its end or counts from where it began.
class RangeFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // 2097157 bytes, the total that the expected Content-Range texts below spell out. The odd 5
    // keeps the end of the file off any round boundary.
    package_ = new std::string(package_bytes(2 * 1024 * 1024 + 5));
    testing::write_file(*dir_ / "pkg", *package_);
    index_ = new ChunkIndex(index_bytes(as_bytes(*package_)));
    server_ = new LoopbackHttps(dir_->path());
  }
  static void TearDownTestSuite() {
    // The server goes first, while the directory it serves still exists; deleting the directory
    // object removes the files.
    delete server_;
    delete index_;
    delete package_;
    delete dir_;
  }
  // Runs before each test, so that no proxy from the environment stands between the client and
  // 127.0.0.1. The variables come back when env_ is destroyed with the test.
  void SetUp() override { testing::isolate(env_); }
  // Requests that trust the test CA.
  static RequestOptions trusting() {
    RequestOptions options;
    options.certificates = server_->trusted();
    return options;
  }

  // The path must begin with a slash, because url() puts it straight after the port.
  static url::Url at(std::string_view path) { return *url::parse(server_->url(path)); }

  // The body is kept beside the result, so that a test can see what was delivered before a
  // failure.
  struct Fetched {
    Result<void> result;
    std::string body;
  };
  // The default total is evaluated at each call, when the suite has already made the package.
  // Tests pass another total to play a client with a wrong idea of the file's size.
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
  // New for each test, so a test that counts connections does not start with one left open by
  // another.
  ConnectionCache connections_;
};

TEST(ContentRange, ReadsOnlyAWholeByteRange) {
  // The last position is inclusive, as in HTTP: 0-9 of 10 is the whole of a ten-byte file. That is
  // also why 0-10/10 is refused below.
  EXPECT_EQ(parse_content_range("bytes 0-9/10"), (ContentRange{0, 9, 10}));
  EXPECT_EQ(parse_content_range("bytes 100-199/5000"), (ContentRange{100, 199, 5000}));
  // Refused are an unknown range or total, a last position before the first or past the end,
  // another unit, missing parts, a sign, a trailing space, and a number too large for 64 bits,
  // which must not wrap round to a small one.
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
  // Offset and length become an inclusive pair: 0 and 1000 give 0-999. For the end, 2097157 - 77 =
  // 2097080, and the last byte is 2097156. The log is shared by the suite, so only its last two
  // entries belong to this test.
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
  // Where the total is larger than the file, the client's own check of the range passes and the
  // server's answer decides: 10 bytes from the end of the file give a 416. With a length of 0 the
  // range is refused as outside the package, although its offset lies below the claimed total. A
  // right range with the wrong total, 2097157 against 2097158, is refused as well, since the file
  // is then not the one expected.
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
    // A transfer that breaks off has started with a proper answer, so some bytes may already have
    // been handed over. In the other cases the refusal comes before the first byte.
    if (std::string_view(c.name) != "cut short") {
      EXPECT_TRUE(got.body.empty()) << "no byte of a refused answer is taken";
    }
  }
}

TEST_F(RangeFetch, ReusesOneConnectionForARunOfRanges) {
  // The log already holds the requests of earlier tests, so only entries from this position on are
  // counted.
  const std::size_t before = server_->requests().size();
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto got = fetch("/files/pkg", i * 10000, 5000);
    ASSERT_TRUE(got.result) << got.result.error().message;
  }
  const auto requests = server_->requests();
  std::set<int> ports;
  for (std::size_t i = before; i < requests.size(); ++i) ports.insert(requests[i]["port"].get<int>());
  EXPECT_EQ(requests.size() - before, 5u);
  // The five ranges have gaps between them, 0-4999, then 10000-14999 and so on, so they need five
  // requests. One port in all five entries stands for one connection.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RangeFetch, FetchesTheStartOfAFileOfAnySize) {
  std::string body;
  // Unlike fetch_range this is given no total; it returns the file's size, which it has to learn
  // from the answer.
  auto size = fetch_start(at("/files/pkg"), trusting(), connections_, 64, [&](std::span<const std::uint8_t> s) {
    body.append(reinterpret_cast<const char*>(s.data()), s.size());
    return Result<void>{};
  });
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, package_->size());
  EXPECT_EQ(body, package_->substr(0, 64));
  // A file shorter than that is another range; a server that ignores ranges
  // is refused at the head.
  testing::write_file(*dir_ / "short", "0123456789");
  // Accepts the bytes and drops them, as only the refusals matter from here on.
  const auto ignore = [](std::span<const std::uint8_t>) { return Result<void>{}; };
  auto short_file = fetch_start(at("/files/short"), trusting(), connections_, 64, ignore);
  ASSERT_FALSE(short_file);
  EXPECT_NE(short_file.error().message.find("with another range (bytes 0-9/10)"), std::string::npos)
      << short_file.error().message;
  auto whole = fetch_start(at("/norange/pkg"), trusting(), connections_, 64, ignore);
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message.find("the server ignored the request for range 0-63"), std::string::npos);
}

TEST_F(RangeFetch, ChecksTheChunksItIsToldToCheck) {
  const auto& chunks = index_->chunks;
  // The test changes chunks 1 and 3, so the package must be cut into enough chunks for both to lie
  // well inside it.
  ASSERT_GE(chunks.size(), 6u);
  const auto bytes = as_bytes(*package_);
  // One flag for each chunk of the index. Only chunk 3 is to be compared with its digest.
  std::vector<bool> checked(chunks.size(), false);
  checked[3] = true;
  // Fed in uneven pieces, the package passes.
  {
    ChunkVerifier verifier(*index_, checked);
    // 7777 does not line up with the chunk borders, so a piece can end one chunk and begin the
    // next. The last piece is cut to what is left.
    for (std::size_t at = 0; at < bytes.size(); at += 7777) ASSERT_TRUE(verifier.feed(bytes.subspan(at, std::min<std::size_t>(7777, bytes.size() - at))));
    EXPECT_TRUE(verifier.complete());
    EXPECT_FALSE(verifier.feed(bytes.first(1))) << "no byte past the package";
  }
  // A byte changed in a checked chunk fails it at its last byte; in another
  // one it passes (the signature is the check of the whole).
  std::string changed = *package_;
  // Flipping one bit is certain to change the byte; writing a fixed value might happen to write
  // the old one.
  changed[chunks[3].offset + 5] ^= 1;
  changed[chunks[1].offset + 5] ^= 1;
  ChunkVerifier verifier(*index_, checked);
  const auto other = as_bytes(changed);
  const std::uint64_t end3 = chunks[3].offset + chunks[3].length;
  // Everything up to the last byte of chunk 3, which includes the changed chunk 1. It passes,
  // because chunk 1 is not flagged and the digest of chunk 3 can be judged only when the chunk is
  // complete.
  EXPECT_TRUE(verifier.feed(other.first(end3 - 1)));
  auto bad = verifier.feed(other.subspan(end3 - 1, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "chunk 3 of the new package does not match the chunk index");
}

// The whole differential download: index, old file, plan, ranges.
class Differential : public RangeFetch {
 protected:
  // Number of the chunk whose sub-chunk records are tampered with. It stays empty if no chunk
  // fits, and the test that needs it asserts that there is one.
  static inline std::optional<std::size_t> tampered_chunk_;
  static void SetUpTestSuite() {
    // This function hides the base's function of the same name, so the base has to be called by
    // hand, and first: what follows needs the directory, the package and the index.
    RangeFetch::SetUpTestSuite();
    // The old file: the package with a run removed near its start and
    // another changed near its end.
    std::string old = *package_;
    // The bytes after the cut move forward by 50000, so chunks from there on can match only by
    // content, not by position.
    old.erase(300000, 50000);
    // These positions count in the shortened file; in the package they are 1850000 to 1859999.
    // Inverting makes each byte in the run differ.
    for (std::size_t i = 1800000; i < 1810000; ++i) old[i] = static_cast<char>(~old[i]);
    testing::write_file(*dir_ / "old", old);
    const auto bytes = write_index(*index_);
    const auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
    testing::write_file(*dir_ / "pkg.chunks", text(bytes));
    testing::write_file(*dir_ / "garbage.chunks", "QVCHUNKS and then nothing that reads" + std::string(100, '?'));
    // A header that declares a base of more than 8 MiB.
    auto huge = bytes;
    huge.resize(index_header_size);
    // The division rounds down, so one more record is the smallest count whose records exceed the
    // limit. The file itself is just the header, so the declared count alone must lead to the
    // refusal.
    const std::uint32_t count = (max_index_size / index_record_size) + 1;
    std::memcpy(huge.data() + 40, &count, 4);
    testing::write_file(*dir_ / "huge.chunks", text(huge));
    // Much longer than a header, so that a client which read on before checking the first bytes
    // would show it in the network count.
    testing::write_file(*dir_ / "other.bin", std::string(max_index_size / 2, 'x'));
    // A header whose chunk count fits the base's limit but not the package's
    // size, in a file as long as the counts make it.
    {
      auto crowded = bytes;
      crowded.resize(index_header_size);
      const std::uint32_t chunks = max_index_size / index_record_size - 1000;
      std::memcpy(crowded.data() + 40, &chunks, 4);
      // Both counts, of chunks and of sub-chunks, get the same value, and the file is then filled
      // with zeros to the length they imply. The size check passes, which leaves the chunk count
      // against the package's size as the thing to refuse.
      std::memcpy(crowded.data() + 56, &chunks, 4);
      crowded.resize(index_header_size + std::size_t{chunks} * (index_record_size + index_fine_record_size));
      testing::write_file(*dir_ / "crowded.chunks", text(crowded));
    }
    testing::write_file(*dir_ / "short.chunks", text(bytes).substr(0, bytes.size() - 1));

    // A chunk the old file lacks two of whose sub-chunks it holds: their
    // records swapped (the index still reads, the chunk comes out wrong), or
    // one of them made unreadable.
    const auto old_index = index_bytes(as_bytes(old));
    std::set<Digest> old_chunks;
    for (const auto& c : old_index.chunks) old_chunks.insert(c.digest);
    // Length and digest together, as a sub-chunk is reused only where both agree.
    std::set<std::pair<std::uint32_t, FineDigest>> old_fine;
    for (const auto& f : old_index.fine) old_fine.insert({f.length, f.digest});
    for (std::size_t i = 0; i < index_->chunks.size() && !tampered_chunk_; ++i) {
      // A chunk the old file holds whole can be copied as it is, so tampering with its sub-chunk
      // records might go unnoticed.
      if (old_chunks.contains(index_->chunks[i].digest)) continue;
      // The records of chunk i run from fine_first[i] up to, but not including, fine_first[i + 1].
      // The k + 1 keeps both records of the pair inside the same chunk.
      for (std::uint32_t k = index_->fine_first[i]; k + 1 < index_->fine_first[i + 1]; ++k) {
        const auto& a = index_->fine[k];
        const auto& b = index_->fine[k + 1];
        // The old file must hold both, so that both are copied from it, in the wrong order. Equal
        // digests would make the swap invisible.
        if (old_fine.contains({a.length, a.digest}) && old_fine.contains({b.length, b.digest}) && a.digest != b.digest) {
          tampered_chunk_ = i;
          // Sub-chunk records follow the base of the index one after another, each of the same
          // size, so record k is found by multiplication.
          const std::size_t at = index_->base_size() + k * index_fine_record_size;
          auto swapped = bytes;
          std::swap_ranges(swapped.begin() + std::ptrdiff_t(at), swapped.begin() + std::ptrdiff_t(at + index_fine_record_size),
                           swapped.begin() + std::ptrdiff_t(at + index_fine_record_size));
          testing::write_file(*dir_ / "swapped.chunks", text(swapped));
          auto unreadable = bytes;
          // Zeroes the start of the record, which makes its length unreadable and leaves its
          // digest alone.
          unreadable[at] = 0, unreadable[at + 1] = 0;
          testing::write_file(*dir_ / "unreadable.chunks", text(unreadable));
          break;
        }
      }
    }
    std::string unrelated = package_bytes(300000);
    // Without this the file would be the first 300000 bytes of the package, and its chunks would
    // be found there.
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
  // Runs one differential download and gathers all it reports. The names are paths on the server,
  // except OLD, which is a file in the scratch directory.
  Outcome run(std::string_view package, std::string_view index, const char* old = "old") {
    const std::size_t before = server_->requests().size();
    // The result starts out as an error, so that it cannot be taken for a success before the
    // download has set it.
    Outcome out{fail("not run"), {}, 0, std::nullopt, {}};
    const int fd = ::open((*dir_ / old).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    DeltaOutput output;
    output.on_bytes = [&](std::span<const std::uint8_t> s) {
      out.written.append(reinterpret_cast<const char*>(s.data()), s.size());
      return Result<void>{};
    };
    // Records the total as it is announced, so a test can compare it with the size of what was
    // written.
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
  // A plain comparison in EXPECT_TRUE, since EXPECT_EQ would print two packages of 2 MiB when they
  // differ.
  EXPECT_TRUE(got.written == *package_);
  EXPECT_EQ(got.size, package_->size());
  // The base of the index and some sub-chunk records, not the whole index.
  EXPECT_GT(got.stats->fine_index_bytes, 0u);
  EXPECT_EQ(got.stats->index_bytes, index_->base_size() + got.stats->fine_index_bytes);
  EXPECT_LT(got.stats->fine_index_bytes, (index_->file_size() - index_->base_size()) / 4);
  // Each byte of the package is either fetched or taken from the old file, never counted twice or
  // left out.
  EXPECT_EQ(got.stats->fetched_bytes + got.stats->reused_bytes, package_->size());
  EXPECT_LT(got.stats->fetched_bytes, package_->size() / 4);
  EXPECT_EQ(got.network, got.stats->index_bytes + got.stats->fetched_bytes);
  // Ranges of the index (its header, its chunk records, then sub-chunk
  // records), then only ranges of the package, over one connection.
  ASSERT_EQ(got.requests.size(), got.stats->index_requests + got.stats->requests);
  // The header, the chunk records and at least one range of sub-chunk records, because the index
  // had to be refined for the changed regions.
  EXPECT_GE(got.stats->index_requests, 3u);
  EXPECT_LE(got.stats->index_requests, 2 + max_index_requests);
  EXPECT_LE(got.stats->requests, max_range_requests);
  std::set<int> ports;
  for (std::size_t i = 0; i < got.requests.size(); ++i) {
    EXPECT_EQ(got.requests[i]["url"], i < got.stats->index_requests ? "/files/pkg.chunks" : "/files/pkg");
    EXPECT_TRUE(got.requests[i]["headers"].contains("range"));
    ports.insert(got.requests[i]["port"].get<int>());
  }
  EXPECT_EQ(got.requests[0]["headers"]["range"], "bytes=0-63");
  // The header's 64 bytes are not asked for again: the second range starts at 64 and ends at the
  // last byte of the base.
  EXPECT_EQ(got.requests[1]["headers"]["range"], "bytes=64-" + std::to_string(index_->base_size() - 1));
  EXPECT_EQ(ports.size(), 1u);
}

// An index of a package one chunk of which the old file holds, whose other
// chunks each have as many sub-chunks as their sizes allow: more sub-chunk
// records than the client reads. It reads up to its bound, in order, and
// the chunks beyond are fetched whole; each range of records is read as it
// arrives, one chunk's records at a time.
TEST_F(Differential, ReadsNoMoreSubChunkRecordsThanItsBound) {
  // Sub-chunks have one fixed size of 64 bytes, the smallest chunking used here, so a chunk of
  // 16384 bytes needs 16384 / 64 = 256 records.
  const ChunkParams params{1024, 4096, 16384}, fine{64, 64, 64};
  const std::string old = package_bytes(300000);
  const auto old_bytes = as_bytes(old);
  // A real chunk of the old file leads the index. Without it the download would end at once, as
  // the old file would hold no chunk of the new package.
  const Chunk first = chunk_bytes(old_bytes, params).front();
  std::vector<Chunk> chunks{first};
  std::vector<FineChunk> subs = fine_chunks(old_bytes.first(first.length), 0, fine);
  const std::size_t per_chunk = params.max_size / fine.max_size;
  // 40 chunks beyond the bound are 10240 records too many. The division loses at most 255 of them,
  // so the excess stays well above the 1000 asserted below.
  const std::size_t count = max_fine_records / per_chunk + 40;
  std::uint64_t offset = first.length;
  for (std::size_t i = 0; i < count; ++i) {
    Chunk chunk{offset, params.max_size, {}};
    // The counter serves as the digest, which keeps the invented chunks apart and lets none match
    // the old file's data.
    std::memcpy(chunk.digest.data(), &i, sizeof i);
    chunks.push_back(chunk);
    // The inner loop moves the offset on by 256 times 64 bytes, so the next chunk begins exactly
    // where this one ends.
    for (std::size_t k = 0; k < per_chunk; ++k, offset += fine.max_size) {
      FineChunk sub{offset, fine.max_size, {}};
      const std::uint32_t n = static_cast<std::uint32_t>(subs.size());
      std::memcpy(sub.digest.data(), &n, sizeof n);
      subs.push_back(sub);
    }
  }
  const auto hostile = make_index(std::move(chunks), std::move(subs), params, fine);
  const auto bytes = write_index(hostile);
  // The index must be valid as a whole, or the run would end for that reason and never reach the
  // bound.
  ASSERT_TRUE(read_whole_index(bytes));
  ASSERT_GT(hostile.fine.size(), max_fine_records + 1000);
  testing::write_file(*dir_ / "many.chunks", std::string(bytes.begin(), bytes.end()));
  testing::write_file(*dir_ / "many-old", old);
  // A file of the right size, so that the range requests succeed, but filled with zeros. Chunk 0
  // comes from the old file, so chunk 1 is the first to fail.
  testing::write_file(*dir_ / "many", std::string(hostile.total_size, '\0'));

  const auto got = run("/files/many", "/files/many.chunks", "many-old");
  ASSERT_FALSE(got.stats);
  EXPECT_NE(got.stats.error().message.find("chunk 1 of the new package does not match the chunk index"), std::string::npos)
      << got.stats.error().message;
  std::uint64_t records = 0;
  std::size_t index_requests = 0;
  for (const auto& r : got.requests) {
    if (r["url"] != "/files/many.chunks") continue;
    ++index_requests;
    const auto range = r["headers"]["range"].get<std::string>();
    const auto dash = range.find('-');
    // The 6 skips "bytes=". For "bytes=64-127" the dash is at 8, which gives 64 and 127, and 127 -
    // 64 + 1 = 64 bytes.
    const std::uint64_t from = std::stoull(range.substr(6, dash - 6)), to = std::stoull(range.substr(dash + 1));
    // Ranges that start before this point are the header and the chunk records. The sum is in
    // bytes, so the bound below is multiplied by the record size.
    if (from >= hostile.base_size()) records += to - from + 1;
  }
  EXPECT_GT(records, 0u);
  EXPECT_LE(records, max_fine_records * index_fine_record_size);
  EXPECT_LE(index_requests, 2 + max_index_requests);
}

// Each of these sends the client to the full download.
TEST_F(Differential, FailsOnEveryUnusableIndexOrAnswer) {
  ASSERT_TRUE(tampered_chunk_) << "the fixture has no chunk to tamper with";
  const std::string tampered = "chunk " + std::to_string(*tampered_chunk_) + " of the new package does not match the chunk index";
  struct Case {
    const char* name;
    std::string package, index;
    const char* old;
    std::string message;
    // 99 switches the exact count off, for the swapped records: there the number of ranges fetched
    // before the bad chunk depends on the plan.
    std::size_t package_requests;  // made before giving up
  };
  const Case cases[] = {
      {"no index", "/files/pkg", "/files/nothing.chunks", "old", "the chunk index request failed: the request for range 0-63", 0},
      {"an index that does not read", "/files/pkg", "/files/garbage.chunks", "old", "unusable chunk index: ", 0},
      {"another file under the index's name", "/files/pkg", "/files/other.bin", "old", "unusable chunk index: not a chunk index", 0},
      {"an index too large", "/files/pkg", "/files/huge.chunks", "old", "unusable chunk index: larger than 8 MiB", 0},
      {"more chunks than the package holds", "/files/pkg", "/files/crowded.chunks", "old",
       "unusable chunk index: its chunk count does not fit its total size", 0},
      {"an index of another size than it says", "/files/pkg", "/files/short.chunks", "old", "its size does not match its header", 0},
      {"an index server that ignores ranges", "/files/pkg", "/norange/pkg.chunks", "old", "the server ignored the request for range 0-63", 0},
      {"nothing to reuse", "/files/pkg", "/files/pkg.chunks", "unrelated", "the old file holds no chunk of the new package", 0},
      {"ranges ignored", "/norange/pkg", "/files/pkg.chunks", "old", "the server ignored the request for range", 1},
      {"another file under the name", "/files/changed", "/files/pkg.chunks", "old", "does not match the chunk index", 1},
      {"a sub-chunk record that does not read", "/files/pkg", "/files/unreadable.chunks", "old", "has a length out of range", 0},
      {"sub-chunk records swapped", "/files/pkg", "/files/swapped.chunks", "old", tampered, 99},
  };
  std::string changed = *package_;
  // Changes each byte but not the size, so the server's ranges look right and only the chunk
  // digests can give the file away.
  for (auto& c : changed) c = static_cast<char>(c ^ 0x5a);
  testing::write_file(*dir_ / "changed", changed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run(c.package, c.index, c.old);
    ASSERT_FALSE(got.stats);
    EXPECT_NE(got.stats.error().message.find(c.message), std::string::npos) << got.stats.error().message;
    std::size_t package_requests = 0;
    // Adds one for each request whose URL is not that of the index; the rest are index requests,
    // checked against their own limit below.
    for (const auto& r : got.requests) package_requests += r["url"] != c.index;
    if (c.package_requests != 99) {
      EXPECT_EQ(package_requests, c.package_requests);
    }
    EXPECT_LE(got.requests.size() - package_requests, 2 + max_index_requests);
    // Whatever went wrong, the client must stop early and not fetch most of the package before it
    // falls back to the full download.
    EXPECT_LT(got.network, package_->size() / 4) << "the transfer went on";
    if (c.package_requests == 0) {
      // Where no package request was made, the traffic may cover the base of the index and at most
      // a quarter of its sub-chunk records.
      EXPECT_LE(got.network, index_->base_size() + (index_->file_size() - index_->base_size()) / 4)
          << "it ended at the index";
    }
    // Both files are far longer than a header, so this shows that the refusal rests on the header
    // alone.
    if (std::string_view(c.name) == "another file under the index's name" ||
        std::string_view(c.name) == "more chunks than the package holds") {
      EXPECT_LE(got.network, index_header_size) << "it ended at its first bytes";
    }
  }
}

}  // namespace
}  // namespace quorvel::update::delta
