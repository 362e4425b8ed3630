// The chunker and the chunk index: boundaries that follow content, and a
// reader that refuses every index the writer would not have written.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loopback_https.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"
#include "update/delta/plan.hpp"

namespace {

using namespace quorvel::update::delta;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::set<Digest> digests(const std::vector<Chunk>& chunks) {
  std::set<Digest> out;
  for (const auto& c : chunks) out.insert(c.digest);
  return out;
}

TEST(Chunker, ChunksCoverTheFileWithinTheSizeBounds) {
  const ChunkParams p = default_chunk_params;
  const Bytes data = random_bytes(16 << 20, 1);
  const auto chunks = chunk_bytes(data, p);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].offset, offset);
    EXPECT_LE(chunks[i].length, p.max_size);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].length, p.min_size);
    }
    EXPECT_EQ(chunks[i].digest, digest_of(std::span(data).subspan(offset, chunks[i].length)));
    offset += chunks[i].length;
  }
  EXPECT_EQ(offset, data.size());
  // Normalised chunking keeps the mean near the average size.
  const double mean = double(data.size()) / double(chunks.size());
  EXPECT_GT(mean, p.avg_size * 0.75);
  EXPECT_LT(mean, p.avg_size * 1.5);

  // Content without any cut point (all zeros) is cut at the maximum.
  const auto flat = chunk_bytes(Bytes(1 << 20, 0), p);
  ASSERT_EQ(flat.size(), (1u << 20) / p.max_size);
  for (const auto& c : flat) EXPECT_EQ(c.length, p.max_size);
}

// The boundaries are part of the index format: a publisher's old tool and a
// client's new one must cut the same file in the same places.
TEST(Chunker, BoundariesAreThoseOfTheFormat) {
  const auto chunks = chunk_bytes(random_bytes(1 << 18, 7), default_chunk_params);
  std::vector<std::uint32_t> lengths;
  for (const auto& c : chunks) lengths.push_back(c.length);
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{18274, 6656, 23033, 24540, 17317, 19095, 18398, 19023, 12749, 17564, 18049,
                                                   18413, 18610, 11126, 19297}));
}

struct Edit {
  const char* name;
  std::size_t at;
  std::size_t remove;
  std::size_t insert;
};

TEST(Chunker, AnEditMovesOnlyTheBoundariesAroundIt) {
  const Bytes old = random_bytes(8 << 20, 2);
  const auto old_chunks = chunk_bytes(old, default_chunk_params);
  const Bytes inserted = random_bytes(70000, 3);
  const Edit edits[] = {
      {"insert at the start", 0, 0, 1000},
      {"insert in the middle", 3 << 20, 0, 1},
      {"insert a long run in the middle", 3 << 20, 0, 70000},
      {"remove in the middle", 5 << 20, 4096, 0},
      {"overwrite a few bytes", 4 << 20, 16, 16},
      {"append at the end", 8 << 20, 0, 5000},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    Bytes next(old.begin(), old.begin() + std::ptrdiff_t(edit.at));
    next.insert(next.end(), inserted.begin(), inserted.begin() + std::ptrdiff_t(edit.insert));
    next.insert(next.end(), old.begin() + std::ptrdiff_t(edit.at + edit.remove), old.end());
    const auto next_chunks = chunk_bytes(next, default_chunk_params);

    // Chunks that end before the edit are cut exactly as before.
    for (std::size_t i = 0; i < old_chunks.size() && old_chunks[i].offset + old_chunks[i].length < edit.at; ++i) {
      ASSERT_LT(i, next_chunks.size());
      EXPECT_EQ(next_chunks[i].offset, old_chunks[i].offset);
      EXPECT_EQ(next_chunks[i].digest, old_chunks[i].digest);
    }
    // Past the edit the cuts come back: only the chunks touching it (and the
    // inserted bytes' own) are new.
    const auto known = digests(old_chunks);
    std::size_t fresh_bytes = 0;
    for (const auto& c : next_chunks)
      if (!known.contains(c.digest)) fresh_bytes += c.length;
    EXPECT_LE(fresh_bytes, edit.insert + 3 * default_chunk_params.max_size);
    std::size_t fresh_chunks = 0;
    for (const auto& c : next_chunks) fresh_chunks += !known.contains(c.digest);
    EXPECT_LE(fresh_chunks, 3 + (edit.insert + edit.remove) / default_chunk_params.min_size);
  }
}

TEST(Chunker, AFileIsChunkedAsItsBytes) {
  quorvel::testing::ScratchDir dir;
  // Larger than the read buffer, so chunks straddle refills.
  const Bytes data = random_bytes((20 << 20) + 12345, 4);
  quorvel::testing::write_file(dir / "package", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const int fd = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Bytes seen;
  auto chunks = chunk_file(fd, default_chunk_params, [&](std::span<const std::uint8_t> s) { seen.insert(seen.end(), s.begin(), s.end()); });
  ::close(fd);
  ASSERT_TRUE(chunks) << chunks.error().message;
  const auto expected = chunk_bytes(data, default_chunk_params);
  ASSERT_EQ(chunks->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*chunks)[i].offset, expected[i].offset);
    EXPECT_EQ((*chunks)[i].digest, expected[i].digest);
  }
  EXPECT_TRUE(seen == data);

  // KEEP picks chunks by length; the others are neither digested nor
  // returned, and the cuts stay where they were.
  const int again = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  auto even = chunk_file(again, default_chunk_params, {}, [](std::uint32_t length) { return length % 2 == 0; });
  ::close(again);
  ASSERT_TRUE(even) << even.error().message;
  std::vector<Chunk> expected_even;
  for (const auto& c : expected)
    if (c.length % 2 == 0) expected_even.push_back(c);
  ASSERT_EQ(even->size(), expected_even.size());
  ASSERT_GT(even->size(), 0u);
  for (std::size_t i = 0; i < even->size(); ++i) {
    EXPECT_EQ((*even)[i].offset, expected_even[i].offset);
    EXPECT_EQ((*even)[i].digest, expected_even[i].digest);
  }

  EXPECT_FALSE(chunk_file(fd, default_chunk_params));  // closed
  EXPECT_FALSE(chunk_file(0, ChunkParams{1024, 3000, 8192}));  // average not a power of two
}

// An index of a small package, in the writer's bytes, to mutate.
Bytes valid_index() {
  const ChunkParams p{1024, 4096, 16384};
  return write_index(make_index(chunk_bytes(random_bytes(100000, 5), p), p));
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(ChunkIndex, ReadsWhatTheWriterWrites) {
  const ChunkParams p{1024, 4096, 16384};
  const Bytes data = random_bytes(100000, 5);
  const auto written = make_index(chunk_bytes(data, p), p);
  const Bytes bytes = write_index(written);
  EXPECT_EQ(bytes.size(), index_header_size + written.chunks.size() * index_record_size);
  auto read = read_index(bytes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->params, p);
  EXPECT_EQ(read->total_size, data.size());
  ASSERT_EQ(read->chunks.size(), written.chunks.size());
  for (std::size_t i = 0; i < written.chunks.size(); ++i) {
    EXPECT_EQ(read->chunks[i].offset, written.chunks[i].offset);
    EXPECT_EQ(read->chunks[i].length, written.chunks[i].length);
    EXPECT_EQ(read->chunks[i].digest, written.chunks[i].digest);
  }
}

TEST(ChunkIndex, RefusesEveryFieldOutOfItsRange) {
  const Bytes good = valid_index();
  const std::uint32_t count = get32(good, 40);
  const std::size_t last = index_header_size + (count - 1) * index_record_size;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "shorter than its header"},
      {"header cut", [](Bytes& b) { b.resize(index_header_size - 1); }, "shorter than its header"},
      {"too large", [](Bytes& b) { b.resize(max_index_size + 1); }, "larger than 8 MiB"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "not a chunk index"},
      {"version", [](Bytes& b) { put32(b, 8, 2); }, "format version 2 is not supported"},
      {"digest algorithm", [](Bytes& b) { put32(b, 12, 2); }, "digest algorithm is not supported"},
      {"chunker", [](Bytes& b) { put32(b, 16, 0); }, "chunker is not supported"},
      {"minimum above average", [](Bytes& b) { put32(b, 20, 8192); }, "chunk sizes out of range"},
      {"minimum tiny", [](Bytes& b) { put32(b, 20, 16); }, "chunk sizes out of range"},
      {"average not a power of two", [](Bytes& b) { put32(b, 24, 5000); }, "chunk sizes out of range"},
      {"maximum below average", [](Bytes& b) { put32(b, 28, 2048); }, "chunk sizes out of range"},
      {"maximum huge", [](Bytes& b) { put32(b, 28, 64u << 20); }, "chunk sizes out of range"},
      {"total zero", [](Bytes& b) { put64(b, 32, 0); }, "total size out of range"},
      {"total huge", [](Bytes& b) { put64(b, 32, max_indexed_size + 1); }, "total size out of range"},
      {"reserved", [](Bytes& b) { put32(b, 44, 1); }, "reserved field not 0"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "does not match its chunk count"},
      {"record cut", [](Bytes& b) { b.pop_back(); }, "does not match its chunk count"},
      {"count too high", [count](Bytes& b) { put32(b, 40, count + 1); }, "does not match its chunk count"},
      {"count wraps", [](Bytes& b) { put32(b, 40, 0xffffffffu); }, "does not match its chunk count"},
      {"chunk empty", [](Bytes& b) { put32(b, index_header_size, 0); }, "chunk 0 has a length out of range"},
      {"chunk longer than the maximum", [](Bytes& b) { put32(b, index_header_size, 16385); }, "chunk 0 has a length out of range"},
      {"inner chunk below the minimum", [](Bytes& b) { put32(b, index_header_size + index_record_size, 1023); },
       "chunk 1 has a length out of range"},
      {"chunks shorter than the total", [last](Bytes& b) { put32(b, last, get32(b, last) - 1); },
       "do not add up to the total size"},
      {"chunks longer than the total", [](Bytes& b) { put64(b, 32, 50000); }, "longer than the total size"},
      {"no chunks", [](Bytes& b) { b.resize(index_header_size); put32(b, 40, 0); }, "do not add up to the total size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.change(bytes);
    auto read = read_index(bytes);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    EXPECT_TRUE(read.error().message.starts_with("unusable chunk index: ")) << read.error().message;
  }
  // A lone last chunk may be short.
  const ChunkParams p{1024, 4096, 16384};
  EXPECT_TRUE(read_index(write_index(make_index(chunk_bytes(random_bytes(10, 6), p), p))));
}

}  // namespace

namespace plan_tests {

using namespace quorvel::update::delta;

// Chunks named by a letter: the same letter is the same content.
struct Named {
  char name;
  std::uint32_t length;
};

std::vector<Chunk> chunks_of(std::initializer_list<Named> list) {
  std::vector<Chunk> out;
  std::uint64_t offset = 0;
  for (const auto& n : list) {
    Chunk c;
    c.offset = offset;
    c.length = n.length;
    c.digest.fill(static_cast<std::uint8_t>(n.name));
    out.push_back(c);
    offset += n.length;
  }
  return out;
}

ChunkIndex index_of(std::initializer_list<Named> list) { return make_index(chunks_of(list), default_chunk_params); }

TEST(Plan, FetchesOnlyWhatTheOldFileLacksInAdjacentRuns) {
  const auto old = chunks_of({{'A', 100}, {'B', 200}, {'C', 300}});

  const auto same = make_plan(index_of({{'A', 100}, {'B', 200}, {'C', 300}}), old);
  EXPECT_TRUE(same.fetches.empty());
  EXPECT_EQ(same.reused_bytes, 600u);
  EXPECT_EQ(same.old_offsets, (std::vector<std::optional<std::uint64_t>>{0, 100, 300}));

  const auto unrelated = make_plan(index_of({{'X', 50}, {'Y', 60}}), old);
  EXPECT_EQ(unrelated.fetches, (std::vector<FetchRange>{{0, 110, 0, 2}}));
  EXPECT_EQ(unrelated.fetched_bytes, 110u);
  EXPECT_EQ(unrelated.reused_bytes, 0u);

  // Moved, repeated and new chunks; a digest with another length is not the
  // same chunk.
  const auto edited = make_plan(index_of({{'C', 300}, {'X', 10}, {'Y', 20}, {'A', 100}, {'A', 100}, {'B', 201}}), old);
  EXPECT_EQ(edited.fetches, (std::vector<FetchRange>{{300, 30, 1, 2}, {530, 201, 5, 1}}));
  EXPECT_EQ(edited.old_offsets,
            (std::vector<std::optional<std::uint64_t>>{300, std::nullopt, std::nullopt, 0, 0, std::nullopt}));
  EXPECT_EQ(edited.fetched_bytes, 231u);
  EXPECT_EQ(edited.reused_bytes, 500u);
}

TEST(Plan, BoundsTheRequestsByFetchingTheSmallestGapsToo) {
  const auto old = chunks_of({{'a', 10}, {'b', 20}, {'c', 30}, {'d', 40}});
  // Missing X, Y, Z, W with gaps of 30, 10, 40 between them.
  const auto next = index_of({{'X', 5}, {'c', 30}, {'Y', 5}, {'a', 10}, {'Z', 5}, {'d', 40}, {'W', 5}});
  const auto unbounded = make_plan(next, old, 16);
  EXPECT_EQ(unbounded.fetches.size(), 4u);

  const auto three = make_plan(next, old, 3);
  EXPECT_EQ(three.fetches, (std::vector<FetchRange>{{0, 5, 0, 1}, {35, 20, 2, 3}, {95, 5, 6, 1}}));
  EXPECT_FALSE(three.old_offsets[3]);  // fetched with its neighbours now
  EXPECT_EQ(three.fetched_bytes, 30u);

  const auto two = make_plan(next, old, 2);
  EXPECT_EQ(two.fetches, (std::vector<FetchRange>{{0, 55, 0, 5}, {95, 5, 6, 1}}));
  EXPECT_EQ(two.old_offsets, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt, std::nullopt,
                                                                         std::nullopt, std::nullopt, 60, std::nullopt}));
  EXPECT_EQ(two.fetched_bytes + two.reused_bytes, next.total_size);

  EXPECT_EQ(make_plan(next, old, 0).fetches, (std::vector<FetchRange>{{0, 100, 0, 7}}));
}

// On real content: an edit costs the chunks around it, not the file.
TEST(Plan, AnInsertedRunCostsAboutItsOwnSize) {
  const Bytes old = random_bytes(8 << 20, 11);
  Bytes next(old.begin(), old.begin() + (2 << 20));
  const Bytes added = random_bytes(100000, 12);
  next.insert(next.end(), added.begin(), added.end());
  next.insert(next.end(), old.begin() + (2 << 20), old.end());
  const auto plan = make_plan(make_index(chunk_bytes(next, default_chunk_params), default_chunk_params),
                              chunk_bytes(old, default_chunk_params));
  EXPECT_EQ(plan.fetches.size(), 1u);
  EXPECT_GE(plan.fetched_bytes, added.size());
  EXPECT_LE(plan.fetched_bytes, added.size() + 2 * default_chunk_params.max_size);
}

}  // namespace plan_tests
