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
#include "random_bytes.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"
#include "update/delta/plan.hpp"

namespace {

using namespace quorvel::update::delta;
using Bytes = std::vector<std::uint8_t>;

using quorvel::testing::random_bytes;

// A set keeps one entry for repeated content, so callers can ask whether a digest is known
// wherever its chunk lies in the file.
std::set<Digest> digests(const std::vector<Chunk>& chunks) {
  std::set<Digest> out;
  for (const auto& c : chunks) out.insert(c.digest);
  return out;
}

// Walks the chunks with a running offset, so a gap, an overlap or a digest taken over the wrong
// bytes fails at the chunk where it occurs.
TEST(Chunker, ChunksCoverTheFileWithinTheSizeBounds) {
  const ChunkParams p = default_chunk_params;
  const Bytes data = random_bytes(16 << 20, 1);
  const auto chunks = chunk_bytes(data, p);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].offset, offset);
    EXPECT_LE(chunks[i].length, p.max_size);
    // The last chunk is exempt from the minimum, because the end of the file may cut it short.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].length, p.min_size);
    }
    EXPECT_EQ(chunks[i].digest, digest_of(std::span(data).subspan(offset, chunks[i].length)));
    offset += chunks[i].length;
  }
  EXPECT_EQ(offset, data.size());
  // Normalised chunking keeps the mean near the average size.
  const double mean = double(data.size()) / double(chunks.size());
  // The mean is file size over chunk count. The band from 0.75 to 1.5 times the average leaves
  // room for random content but catches cuts that come far too often or too rarely.
  EXPECT_GT(mean, p.avg_size * 0.75);
  EXPECT_LT(mean, p.avg_size * 1.5);

  // Content without any cut point (all zeros) is cut at the maximum.
  const auto flat = chunk_bytes(Bytes(1 << 20, 0), p);
  // The count is asserted first. With it, the loop shows that each chunk has the full maximum
  // length, so 1 MiB splits with no short chunk left over.
  ASSERT_EQ(flat.size(), (1u << 20) / p.max_size);
  for (const auto& c : flat) EXPECT_EQ(c.length, p.max_size);
}

// The boundaries are part of the index format: a publisher's old tool and a
// client's new one must cut the same file in the same places.
TEST(Chunker, BoundariesAreThoseOfTheFormat) {
  // The lengths below also depend on the bytes that seed 7 yields, so a change to the generator
  // breaks this test just as a change to the cut rule does.
  const auto chunks = chunk_bytes(random_bytes(1 << 18, 7), default_chunk_params);
  std::vector<std::uint32_t> lengths;
  for (const auto& c : chunks) lengths.push_back(c.length);
  // The fifteen lengths add up to 262144, which is 1 << 18, so they cover the whole input. New
  // values here mean that indexes already written no longer match what this chunker cuts.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{18274, 6656, 23033, 24540, 17317, 19095, 18398, 19023, 12749, 17564, 18049,
                                                   18413, 18610, 11126, 19297}));
}

// One change to the old file: at offset `at`, `remove` bytes are dropped and `insert` bytes are
// put in their place. Equal counts make an overwrite that leaves the file size unchanged.
struct Edit {
  const char* name;
  std::size_t at;
  std::size_t remove;
  std::size_t insert;
};

TEST(Chunker, AnEditMovesOnlyTheBoundariesAroundIt) {
  const Bytes old = random_bytes(8 << 20, 2);
  const auto old_chunks = chunk_bytes(old, default_chunk_params);
  // Each edit takes a prefix of this buffer, so it must be at least as long as the largest
  // `insert` in the table, 70000.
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
    // The new file is old[0, at), then the inserted prefix, then old from at + remove onwards. For
    // the append, `at` equals the old size, so the last part is empty.
    Bytes next(old.begin(), old.begin() + std::ptrdiff_t(edit.at));
    next.insert(next.end(), inserted.begin(), inserted.begin() + std::ptrdiff_t(edit.insert));
    next.insert(next.end(), old.begin() + std::ptrdiff_t(edit.at + edit.remove), old.end());
    const auto next_chunks = chunk_bytes(next, default_chunk_params);

    // Chunks that end before the edit are cut exactly as before.
    for (std::size_t i = 0; i < old_chunks.size() && old_chunks[i].offset + old_chunks[i].length < edit.at; ++i) {
      // The loop's strict comparison leaves out a chunk that ends exactly at the edit. For the
      // append that is the old last chunk, which ended with the file and may now grow. The
      // assertion stops the test before next_chunks is indexed past its end.
      ASSERT_LT(i, next_chunks.size());
      EXPECT_EQ(next_chunks[i].offset, old_chunks[i].offset);
      EXPECT_EQ(next_chunks[i].digest, old_chunks[i].digest);
    }
    // Past the edit the cuts come back: only the chunks touching it (and the
    // inserted bytes' own) are new.
    const auto known = digests(old_chunks);
    // Counts bytes in chunks whose digest the old file lacks. Chunks that merely moved by the
    // inserted or removed length keep their digest and cost nothing here.
    std::size_t fresh_bytes = 0;
    for (const auto& c : next_chunks)
      if (!known.contains(c.digest)) fresh_bytes += c.length;
    // The inserted bytes are new in any case. The three maximum-size chunks on top allow for the
    // chunk that was cut into and for the cuts to fall back into step, even when a single byte
    // goes in.
    EXPECT_LE(fresh_bytes, edit.insert + 3 * default_chunk_params.max_size);
    std::size_t fresh_chunks = 0;
    for (const auto& c : next_chunks) fresh_chunks += !known.contains(c.digest);
    // Three chunks around the edit, plus as many minimum-size chunks as the edited bytes could
    // fill. The integer division rounds down, so small edits get little beyond the three.
    EXPECT_LE(fresh_chunks, 3 + (edit.insert + edit.remove) / default_chunk_params.min_size);
  }
}

// Compares chunk_file, which reads from a descriptor, with chunk_bytes over the same data in
// memory. The two have to agree on offsets and digests however the reads are split up.
TEST(Chunker, AFileIsChunkedAsItsBytes) {
  quorvel::testing::ScratchDir dir;
  // Larger than the read buffer, so chunks straddle refills.
  const Bytes data = random_bytes((20 << 20) + 12345, 4);
  quorvel::testing::write_file(dir / "package", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const int fd = ::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Bytes seen;
  // The callback receives the bytes read. Appending each span rebuilds the file, so the comparison
  // with `data` below fails if a span is lost, repeated or out of order. The descriptor stays the
  // caller's to close.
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
  // A second open starts at byte 0 with a position of its own, whatever the first pass did to its
  // descriptor.
  ASSERT_GE(again, 0);
  std::size_t seen_chunks = 0;
  // No byte callback this time, only the predicate that decides which chunks to keep. It is given
  // the offset and the bytes of each chunk in file order, so seen_chunks can index `expected`.
  auto even = chunk_file(again, default_chunk_params, {}, [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
    EXPECT_EQ(offset, expected[seen_chunks].offset);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), data.begin() + std::ptrdiff_t(offset)));
    ++seen_chunks;
    return chunk.size() % 2 == 0;
  });
  // Rejected chunks are offered to the predicate too, so the number of calls is the full chunk
  // count and not the number kept.
  EXPECT_EQ(seen_chunks, expected.size());
  ::close(again);
  ASSERT_TRUE(even) << even.error().message;
  // Applies the predicate's even-length rule to the full list, which gives the chunks that the
  // filtered run must return, in the same order.
  std::vector<Chunk> expected_even;
  for (const auto& c : expected)
    if (c.length % 2 == 0) expected_even.push_back(c);
  ASSERT_EQ(even->size(), expected_even.size());
  // Without a kept chunk the loop below would compare nothing and still pass.
  ASSERT_GT(even->size(), 0u);
  for (std::size_t i = 0; i < even->size(); ++i) {
    EXPECT_EQ((*even)[i].offset, expected_even[i].offset);
    EXPECT_EQ((*even)[i].digest, expected_even[i].digest);
  }

  // `again` may have been given the same descriptor number as `fd`, so this relies on both having
  // been closed above. The read then fails and comes back as an error.
  EXPECT_FALSE(chunk_file(fd, default_chunk_params));  // closed
  // The three sizes are in ascending order, so 3000 is refused for not being a power of two and
  // not for its place between the others.
  EXPECT_FALSE(chunk_file(0, ChunkParams{1024, 3000, 8192}));  // average not a power of two
}

// Checks the two-level index: sub-chunks have to tile their own chunk exactly, so cutting starts
// afresh at each chunk's first byte and no sub-chunk crosses into the next chunk.
TEST(Chunker, SubChunksCutEachChunkFromItsOwnStart) {
  const Bytes data = random_bytes(1 << 20, 8);
  const auto index = index_bytes(data);
  // fine_first has one entry more than there are chunks. The sub-chunks of chunk i are
  // fine[fine_first[i]] up to, but not including, fine[fine_first[i + 1]], and the extra entry
  // lets the last chunk use the same rule.
  ASSERT_EQ(index.fine_first.size(), index.chunks.size() + 1);
  ASSERT_EQ(index.fine_first.back(), index.fine.size());
  const ChunkParams f = default_fine_params;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const Chunk& chunk = index.chunks[i];
    // Sub-chunk offsets count from the start of the file, not of the chunk, so the running offset
    // begins at the chunk's own.
    std::uint64_t offset = chunk.offset;
    for (std::uint32_t k = index.fine_first[i]; k < index.fine_first[i + 1]; ++k) {
      const FineChunk& fine = index.fine[k];
      EXPECT_EQ(fine.offset, offset);
      EXPECT_LE(fine.length, f.max_size);
      // The last sub-chunk of each chunk may fall below the minimum, since the chunk's end cuts it
      // off.
      if (k + 1 < index.fine_first[i + 1]) {
        EXPECT_GE(fine.length, f.min_size);
      }
      EXPECT_EQ(fine.digest, fine_digest_of(std::span(data).subspan(offset, fine.length)));
      offset += fine.length;
    }
    // Ending exactly at the chunk's end rules out both missing bytes and an overrun into the next
    // chunk.
    EXPECT_EQ(offset, chunk.offset + chunk.length);
  }
  const double mean = double(data.size()) / double(index.fine.size());
  EXPECT_GT(mean, f.avg_size * 0.75);
  EXPECT_LT(mean, f.avg_size * 1.5);

  // A few bytes overwritten inside a chunk: its sub-chunks away from them
  // are those of the old chunk.
  Bytes next = data;
  const Chunk& changed = index.chunks[index.chunks.size() / 2];
  // Five bytes without the terminating NUL, written over the middle of a chunk. The file keeps its
  // size, so nothing behind the edit shifts.
  std::memcpy(next.data() + changed.offset + changed.length / 2, "0.3.0", 5);
  const auto next_index = index_bytes(next);
  // With this fixed data the overwrite adds and removes no chunk, so what differs below comes from
  // the sub-chunks of the changed one.
  ASSERT_EQ(next_index.chunks.size(), index.chunks.size());
  std::set<FineDigest> old_fine;
  for (const auto& fine : index.fine) old_fine.insert(fine.digest);
  std::size_t fresh = 0;
  for (const auto& fine : next_index.fine) fresh += old_fine.contains(fine.digest) ? 0 : fine.length;
  // Guards against a comparison that passes because the edit had no effect.
  EXPECT_GT(fresh, 0u);
  // Two sub-chunks at most: the five bytes may lie across a cut, or move one and so change the
  // neighbour as well.
  EXPECT_LE(fresh, 2 * f.max_size);

  // Sub-chunk sizes the reader accepts.
  EXPECT_TRUE(check_fine_params(default_chunk_params, default_fine_params));
  // Each set breaks a rule on its own or against the chunk sizes. For example, 1000 is not a power
  // of two and a minimum of 2048 exceeds its average of 1024. Zeros have to be refused as well.
  for (const ChunkParams bad : {ChunkParams{32, 1024, 4096}, ChunkParams{256, 1000, 4096}, ChunkParams{2048, 1024, 4096},
                                ChunkParams{256, 8192, 16384}, ChunkParams{256, 1024, 65536}, ChunkParams{128, 1024, 4096},
                                ChunkParams{0, 1024, 4096}, ChunkParams{0, 0, 0}})
    EXPECT_FALSE(check_fine_params(default_chunk_params, bad)) << bad.min_size << " " << bad.avg_size << " " << bad.max_size;
}

// An index of a small package, in the writer's bytes, to mutate.
const ChunkParams small_params{1024, 4096, 16384};
// These sizes sit at a limit: the average of 1024 equals the minimum chunk size in small_params,
// and the cases below show that 2048 is refused. A chunk of 16384 bytes holds at most 64
// sub-chunks of 256.
const ChunkParams small_fine{256, 1024, 4096};
// Seed and sizes are fixed, so each call gives the same bytes. The mutation cases repeat 100000,
// 1024, 16384 and 256 as literals and must be changed along with these.
Bytes valid_index() { return write_index(index_bytes(random_bytes(100000, 5), small_params, small_fine)); }

// The put helpers overwrite in place and never grow the buffer, so the field has to lie wholly
// inside it.
void put8(Bytes& b, std::size_t at, std::uint8_t v) { b[at] = v; }
// memcpy allows any alignment and writes in the host's byte order, which agrees with the index's
// low-byte-first fields on a little-endian machine.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Round trip in two ways: the whole index at once, then in the steps that let a reader take just
// one chunk's sub-chunk records.
TEST(ChunkIndex, ReadsWhatTheWriterWrites) {
  const Bytes data = random_bytes(100000, 5);
  const auto written = index_bytes(data, small_params, small_fine);
  const Bytes bytes = write_index(written);
  EXPECT_EQ(bytes.size(), index_header_size + written.chunks.size() * index_record_size +
                              written.fine.size() * index_fine_record_size);
  // file_size() has to predict the written length without writing, and must agree with the sum of
  // header and records above.
  EXPECT_EQ(bytes.size(), written.file_size());
  auto read = read_whole_index(bytes);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->params, small_params);
  EXPECT_EQ(read->fine_params, small_fine);
  EXPECT_EQ(read->total_size, data.size());
  ASSERT_EQ(read->chunks.size(), written.chunks.size());
  for (std::size_t i = 0; i < written.chunks.size(); ++i) {
    EXPECT_EQ(read->chunks[i].offset, written.chunks[i].offset);
    EXPECT_EQ(read->chunks[i].length, written.chunks[i].length);
    EXPECT_EQ(read->chunks[i].digest, written.chunks[i].digest);
  }
  // The chunk records carry only a sub-chunk count each, so this compares the running totals that
  // the reader built from them.
  EXPECT_EQ(read->fine_first, written.fine_first);
  EXPECT_EQ(read->fine, written.fine);

  // As a client reads it: the header, the base, one chunk's records.
  auto header = read_index_header(std::span(bytes).first(index_header_size));
  // The header alone already yields the size of the whole index and of its base, which tells the
  // reader how many bytes to take next.
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->file_size, bytes.size());
  auto base = read_index(std::span(bytes).first(header->base_size));
  ASSERT_TRUE(base) << base.error().message;
  // The base has no sub-chunk records, yet fine_first is filled in, and that is what locates them
  // in the file.
  EXPECT_TRUE(base->fine.empty());
  // fine_first[2] counts the sub-chunks of chunks 0 and 1. If those had 5 and 7, the records of
  // chunk 2 would start 12 records past the base. Chunk 3 exists as well, since 100000 bytes need
  // at least seven chunks of up to 16384.
  const std::size_t at = header->base_size + base->fine_first[2] * index_fine_record_size;
  const std::size_t length = (base->fine_first[3] - base->fine_first[2]) * index_fine_record_size;
  auto third = read_fine_records(*base, 2, std::span(bytes).subspan(at, length));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(std::equal(third->begin(), third->end(), written.fine.begin() + base->fine_first[2]));
  // One record too many is refused, although it is a valid record of the next chunk.
  EXPECT_FALSE(read_fine_records(*base, 2, std::span(bytes).subspan(at, length + index_fine_record_size)));
  // The records of chunk 2 handed in as those of chunk 3: the reader checks them against the chunk
  // they are claimed for.
  EXPECT_FALSE(read_fine_records(*base, 3, std::span(bytes).subspan(at, length)));
  // An index equal to the chunk count is one past the last chunk and yields an error, not an
  // out-of-range access.
  EXPECT_FALSE(read_fine_records(*base, base->chunks.size(), {}));
}

// Each case spoils one valid index and expects the message of the check that should catch it, so a
// refusal for some other reason fails too.
TEST(ChunkIndex, RefusesEveryFieldOutOfItsRange) {
  const Bytes good = valid_index();
  // Header offsets used by the cases: version at 8, digest algorithm at 12, chunker at 16, chunk
  // minimum, average and maximum at 20, 24 and 28, the 64-bit total at 32, chunk count at 40,
  // sub-chunk sizes at 44, 48 and 52, sub-chunk count at 56 and the reserved field at 60.
  const std::uint32_t count = get32(good, 40), fine_count = get32(good, 56);
  // A chunk record opens with a three-byte length, followed by one byte holding the sub-chunk
  // count less one. A stored 0 therefore means one sub-chunk, and 255 means 256.
  const std::size_t record = index_header_size, last = index_header_size + (count - 1) * index_record_size;
  const std::size_t fine = index_header_size + count * index_record_size;  // the first sub-chunk record
  // The sub-chunk count of chunk 0, as written.
  const std::uint32_t subs0 = good[record + 3] + 1u;
  // The first chunk longer than one sub-chunk of the maximum size.
  std::size_t long_chunk = 0;
  while (long_chunk < count && get32(good, index_header_size + long_chunk * index_record_size) % (1u << 24) <= 4096) ++long_chunk;
  // The modulo in the loop drops the count byte and leaves the 24-bit length. Over 4096 bytes, a
  // single sub-chunk cannot fill the chunk, which the case that sets the count byte to 0 relies
  // on.
  ASSERT_LT(long_chunk, count);
  // Kept in a named string because the case table stores only a pointer to its characters, which
  // must stay valid until the loop is done.
  const std::string long_chunk_message = "chunk " + std::to_string(long_chunk) + " has a sub-chunk count out of range";
  // `change` spoils a copy of the good index, and `message` is a part of the error text expected
  // for it.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* message;
  };
  // A mutation has to get past the checks that come before the one it aims at. For 100000 bytes,
  // 97 minimum-size chunks and a short last one make 98 at most, so 99 is refused; six
  // maximum-size chunks hold only 98304, so 6 is refused too. The sub-chunk limit lets each chunk
  // end in one short sub-chunk, giving (100000 - count) / 256 + count, and the case goes one above
  // it.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "shorter than its header"},
      {"header cut", [](Bytes& b) { b.resize(index_header_size - 1); }, "shorter than its header"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "not a chunk index"},
      {"version", [](Bytes& b) { put32(b, 8, 1); }, "format version 1 is not supported"},
      {"digest algorithm", [](Bytes& b) { put32(b, 12, 2); }, "digest algorithm is not supported"},
      {"chunker", [](Bytes& b) { put32(b, 16, 0); }, "chunker is not supported"},
      {"minimum above average", [](Bytes& b) { put32(b, 20, 8192); }, "chunk sizes out of range"},
      {"minimum tiny", [](Bytes& b) { put32(b, 20, 16); }, "chunk sizes out of range"},
      {"average not a power of two", [](Bytes& b) { put32(b, 24, 5000); }, "chunk sizes out of range"},
      {"maximum below average", [](Bytes& b) { put32(b, 28, 2048); }, "chunk sizes out of range"},
      {"maximum huge", [](Bytes& b) { put32(b, 28, 64u << 20); }, "chunk sizes out of range"},
      {"total zero", [](Bytes& b) { put64(b, 32, 0); }, "total size out of range"},
      {"total huge", [](Bytes& b) { put64(b, 32, max_indexed_size + 1); }, "total size out of range"},
      {"sub-chunk minimum tiny", [](Bytes& b) { put32(b, 44, 16); }, "sub-chunk sizes out of range"},
      {"sub-chunk minimum zero", [](Bytes& b) { put32(b, 44, 0); }, "sub-chunk sizes out of range"},
      {"sub-chunk sizes all zero", [](Bytes& b) { put32(b, 44, 0); put32(b, 48, 0); put32(b, 52, 0); }, "sub-chunk sizes out of range"},
      {"sub-chunk average not a power of two", [](Bytes& b) { put32(b, 48, 1000); }, "sub-chunk sizes out of range"},
      {"sub-chunk average above the chunks' minimum", [](Bytes& b) { put32(b, 48, 2048); }, "sub-chunk sizes out of range"},
      {"sub-chunk maximum huge", [](Bytes& b) { put32(b, 52, 1u << 20); }, "sub-chunk sizes out of range"},
      {"too many sub-chunks a chunk", [](Bytes& b) { put32(b, 28, 1u << 20); }, "sub-chunk sizes out of range"},
      {"reserved", [](Bytes& b) { put32(b, 60, 1); }, "reserved field not 0"},
      {"base over 8 MiB", [](Bytes& b) { put32(b, 40, (8u << 20) / 20); }, "larger than 8 MiB"},
      {"more chunks than the total holds", [](Bytes& b) { put32(b, 40, 100000 / 1024 + 2); }, "chunk count does not fit its total size"},
      {"fewer chunks than fill the total", [](Bytes& b) { put32(b, 40, 100000 / 16384); }, "chunk count does not fit its total size"},
      {"more sub-chunks than the total holds", [count](Bytes& b) { put32(b, 56, (100000 - count) / 256 + count + 1); },
       "sub-chunk count does not fit its total size"},
      {"fewer sub-chunks than chunks", [count](Bytes& b) { put32(b, 56, count - 1); }, "sub-chunk count does not match"},
      {"sub-chunk count off", [fine_count](Bytes& b) { put32(b, 56, fine_count + 1); }, "does not match"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "does not match its counts"},
      {"record cut", [](Bytes& b) { b.pop_back(); }, "does not match its counts"},
      {"count too high", [count](Bytes& b) { put32(b, 40, count + 1); }, "does not match"},
      {"count wraps", [](Bytes& b) { put32(b, 40, 0xffffffffu); }, "larger than 8 MiB"},
      {"chunk empty", [record](Bytes& b) { put16(b, record, 0); put8(b, record + 2, 0); }, "chunk 0 has a length out of range"},
      {"chunk longer than the maximum", [record](Bytes& b) { put16(b, record, 16385 & 0xffff); put8(b, record + 2, 0); },
       "chunk 0 has a length out of range"},
      {"inner chunk below the minimum", [record](Bytes& b) { put16(b, record + index_record_size, 1023); put8(b, record + index_record_size + 2, 0); },
       "chunk 1 has a length out of range"},
      {"chunks shorter than the total", [last](Bytes& b) { put16(b, last, static_cast<std::uint16_t>(get32(b, last) - 1)); },
       "do not add up to the total size"},
      {"chunks longer than the total", [](Bytes& b) { put64(b, 32, 50000); }, "longer than the total size"},
      {"a chunk with more sub-chunks than fit", [record](Bytes& b) { put8(b, record + 3, 200); }, "chunk 0 has a sub-chunk count out of range"},
      {"too few sub-chunks to fill the total", [](Bytes& b) { put32(b, 44, 256); put32(b, 48, 256); put32(b, 52, 256); },
       "sub-chunk count does not fit its total size"},
      {"a chunk with too few sub-chunks to fill it", [long_chunk](Bytes& b) { put8(b, index_header_size + long_chunk * index_record_size + 3, 0); },
       long_chunk_message.c_str()},
      {"sub-chunk counts off by one", [record, subs0](Bytes& b) { put8(b, record + 3, static_cast<std::uint8_t>(subs0)); },
       "does not match"},
      {"sub-chunk empty", [fine](Bytes& b) { put16(b, fine, 0); }, "sub-chunk 0 of chunk 0 has a length out of range"},
      {"sub-chunk longer than the maximum", [fine](Bytes& b) { put16(b, fine, 4097); }, "sub-chunk 0 of chunk 0 has a length out of range"},
      {"inner sub-chunk below the minimum", [fine](Bytes& b) { put16(b, fine, 255); }, "sub-chunk 0 of chunk 0 has a length out of range"},
      {"sub-chunks that do not fill their chunk", [fine](Bytes& b) { put16(b, fine, static_cast<std::uint16_t>(b[fine] + 256 * b[fine + 1] + 1)); },
       "the sub-chunks of chunk 0 do not add up to its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up.
    Bytes bytes = good;
    c.change(bytes);
    auto read = read_whole_index(bytes);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    // The common prefix is required of every refusal, whichever check raised it.
    EXPECT_TRUE(read.error().message.starts_with("unusable chunk index: ")) << read.error().message;
  }
  // A lone last chunk may be short, and so may its last sub-chunk.
  EXPECT_TRUE(read_whole_index(write_index(index_bytes(random_bytes(10, 6), small_params, small_fine))));
  // The base alone, as a client reads it.
  EXPECT_TRUE(read_index(std::span(good).first(fine)));
  // One byte of the sub-chunk records is neither the base alone nor the whole index, so it is
  // refused.
  EXPECT_FALSE(read_index(std::span(good).first(fine + 1)));
  EXPECT_FALSE(read_index(Bytes(max_index_size + 1, 0)));
}

}  // namespace

namespace plan_tests {

using namespace quorvel::update::delta;

// Chunks named by a letter: the same letter is the same content.
struct Named {
  // Fills the whole digest. Two chunks with the same letter share a digest even when their lengths
  // differ, which the plan tests use on purpose.
  char name;
  std::uint32_t length;
};

// Lays the chunks end to end from offset 0, so the list order alone fixes the offsets.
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

// The sub-chunk digests stay zero, as these plans match whole chunks. The loop has to read
// `chunks` before it is moved into make_index.
ChunkIndex index_of(std::initializer_list<Named> list) {
  auto chunks = chunks_of(list);
  std::vector<FineChunk> fine;  // one sub-chunk a chunk: enough for the plans by chunks
  for (const auto& c : chunks) fine.push_back({c.offset, c.length, {}});
  return make_index(std::move(chunks), std::move(fine), default_chunk_params, default_fine_params);
}

// A piece without an old offset has to be fetched. Listing those as ranges lets a test compare
// them with plan.fetches.
std::vector<FetchRange> fetched_pieces(const Plan& plan) {
  std::vector<FetchRange> out;
  for (const auto& p : plan.pieces)
    if (!p.old_offset) out.push_back({p.offset, p.length});
  return out;
}

TEST(Plan, FetchesOnlyWhatTheOldFileLacksInAdjacentRuns) {
  // In the old file A starts at 0, B at 100 and C at 300, and these are the old offsets expected
  // in the pieces below.
  const auto old = chunks_of({{'A', 100}, {'B', 200}, {'C', 300}});

  const auto same = make_plan(index_of({{'A', 100}, {'B', 200}, {'C', 300}}), old);
  EXPECT_TRUE(same.fetches.empty());
  EXPECT_EQ(same.reused_bytes, 600u);
  // A piece is the offset in the new file, the length and the offset in the old one. The three
  // chunks follow each other in both files, so they merge into one copy.
  EXPECT_EQ(same.pieces, (std::vector<Piece>{{0, 600, 0}}));  // one stretch of the old file
  EXPECT_EQ(same.checked, (std::vector<bool>{false, false, false}));

  const auto unrelated = make_plan(index_of({{'X', 50}, {'Y', 60}}), old);
  // X and Y touch, so one request of 50 + 60 bytes covers both.
  EXPECT_EQ(unrelated.fetches, (std::vector<FetchRange>{{0, 110}}));
  EXPECT_EQ(unrelated.fetched_bytes, 110u);
  EXPECT_EQ(unrelated.reused_bytes, 0u);

  // Moved, repeated and new chunks; a digest with another length is not the
  // same chunk.
  const auto edited = make_plan(index_of({{'C', 300}, {'X', 10}, {'Y', 20}, {'A', 100}, {'A', 100}, {'B', 201}}), old);
  // The new offsets are C 0, X 300, Y 310, A 330 and 430, B 530. X and Y join into 30 bytes at
  // 300. The last chunk has B's digest but 201 bytes instead of 200, so it is fetched.
  EXPECT_EQ(edited.fetches, (std::vector<FetchRange>{{300, 30}, {530, 201}}));
  // Both copies of A read from old offset 0. They stay separate pieces because the second does not
  // continue where the first stopped in the old file.
  EXPECT_EQ(edited.pieces,
            (std::vector<Piece>{{0, 300, 300}, {300, 30, std::nullopt}, {330, 100, 0}, {430, 100, 0}, {530, 201, std::nullopt}}));
  EXPECT_EQ(edited.checked, (std::vector<bool>{false, true, true, false, false, true}));
  EXPECT_EQ(edited.fetched_bytes, 231u);
  EXPECT_EQ(edited.reused_bytes, 500u);
}

TEST(Plan, BoundsTheRequestsByFetchingTheSmallestGapsToo) {
  const auto old = chunks_of({{'a', 10}, {'b', 20}, {'c', 30}, {'d', 40}});
  // Missing X, Y, Z, W with gaps of 30, 10, 40 between them.
  const auto next = index_of({{'X', 5}, {'c', 30}, {'Y', 5}, {'a', 10}, {'Z', 5}, {'d', 40}, {'W', 5}});
  const auto unbounded = make_plan(next, old, 16);
  // Four missing chunks, none of them adjacent, fit within the limit of 16, so no gap is fetched.
  EXPECT_EQ(unbounded.fetches.size(), 4u);

  const auto three = make_plan(next, old, 3);
  // One join is needed, and the smallest gap is the 10 bytes of `a` between Y and Z. The range
  // from 35 to 55 replaces two of 5 bytes.
  EXPECT_EQ(three.fetches, (std::vector<FetchRange>{{0, 5}, {35, 20}, {95, 5}}));
  // The chunk inside the widened range must not also be copied from the old file, so pieces and
  // fetches have to name the same ranges.
  EXPECT_EQ(fetched_pieces(three), three.fetches);
  EXPECT_TRUE(three.checked[3]);  // fetched with its neighbours now
  EXPECT_EQ(three.fetched_bytes, 30u);

  const auto two = make_plan(next, old, 2);
  // The next smallest gap is the 30 bytes of `c`, which joins 0 to 5 with 35 to 55. The 40 bytes
  // of `d` are still copied, from old offset 10 + 20 + 30 = 60.
  EXPECT_EQ(two.fetches, (std::vector<FetchRange>{{0, 55}, {95, 5}}));
  EXPECT_EQ(two.pieces, (std::vector<Piece>{{0, 55, std::nullopt}, {55, 40, 60}, {95, 5, std::nullopt}}));
  EXPECT_EQ(two.fetched_bytes + two.reused_bytes, next.total_size);

  // A limit of 0 acts like 1: the whole file in a single request.
  EXPECT_EQ(make_plan(next, old, 0).fetches, (std::vector<FetchRange>{{0, 100}}));

  // Short stretches between ranges are fetched even below the bound.
  EXPECT_EQ(coalesce({{0, 5}, {35, 5}, {45, 5}, {95, 5}}, 16, 10), (std::vector<FetchRange>{{0, 5}, {35, 15}, {95, 5}}));
  // With 0 as the shortest gap worth keeping, the 5 bytes between 40 and 45 are no longer bridged,
  // and the four ranges fit under 16.
  EXPECT_EQ(coalesce({{0, 5}, {35, 5}, {45, 5}, {95, 5}}, 16, 0).size(), 4u);
  // The limit on the number of ranges joins across a gap of any length, here the 30 bytes from 5
  // to 35.
  EXPECT_EQ(coalesce({{0, 5}, {35, 5}}, 1, 0), (std::vector<FetchRange>{{0, 40}}));
}

// Chunks the old file lacks are planned by their sub-chunks, which the old
// file's unused chunks may hold.
TEST(Plan, TakesSubChunksOfTheChunksTheOldFileLacks) {
  // New: chunk A (kept), chunk M = sub-chunks p q r (q new), chunk N = s t.
  auto chunks = chunks_of({{'A', 100}, {'M', 30}, {'N', 20}});
  // The offset counts from the start of the file the sub-chunk belongs to: the new file for
  // `fine`, the old one for `old_fine`.
  const auto sub = [](std::uint64_t offset, std::uint32_t length, std::uint8_t name) {
    FineChunk f{offset, length, {}};
    f.digest.fill(name);
    return f;
  };
  std::vector<FineChunk> fine{sub(0, 100, 'a'), sub(100, 10, 'p'), sub(110, 10, 'q'), sub(120, 10, 'r'),
                              sub(130, 10, 's'), sub(140, 10, 't')};
  const auto next = make_index(chunks, fine, default_chunk_params, default_fine_params);
  // Old: A at 0, then an unused chunk holding r, p (in that order) and t at 500.
  const auto old = chunks_of({{'A', 100}});
  // `r` lies before `p` here, the reverse of the new file, and `s` is one byte shorter than the
  // new one, so its equal digest must not count as a match.
  const std::vector<FineChunk> old_fine{sub(200, 10, 'r'), sub(210, 10, 'p'), sub(500, 10, 't'), sub(510, 9, 's')};
  FineView view;
  // Keyed by chunk number in the new index: 1 is M and 2 is N. Chunk 0 is found whole in the old
  // file and needs no entry.
  view.next[1] = {fine[1], fine[2], fine[3]};
  view.next[2] = {fine[4], fine[5]};
  view.old = old_fine;
  // match_chunks settles the whole chunks first, and the view then serves the rest. The last two
  // arguments are the limit on requests and the length up to which gaps are fetched, here 0.
  const auto plan = make_plan(next, match_chunks(next, old), view, 16, 0);
  EXPECT_EQ(plan.pieces, (std::vector<Piece>{{0, 100, 0}, {100, 10, 210}, {110, 10, std::nullopt}, {120, 10, 200},
                                             {130, 10, std::nullopt}, {140, 10, 500}}));
  EXPECT_EQ(plan.fetches, (std::vector<FetchRange>{{110, 10}, {130, 10}}));  // s: another length
  // M and N are put together from sub-chunks, so both are marked, even though parts of them come
  // from the old file.
  EXPECT_EQ(plan.checked, (std::vector<bool>{false, true, true}));
  // Fetched are q and s, 10 bytes each. Reused are A with 100 and p, r and t with 10 each.
  EXPECT_EQ(plan.fetched_bytes, 20u);
  EXPECT_EQ(plan.reused_bytes, 130u);

  // Bounded to one request: the stretch between is fetched too.
  const auto one = make_plan(next, match_chunks(next, old), view, 1, 0);
  // Joining 110 to 120 with 130 to 140 takes in r, so r is fetched although the old file has it at
  // 200. p and t lie outside the range and are still copied.
  EXPECT_EQ(one.fetches, (std::vector<FetchRange>{{110, 30}}));
  EXPECT_EQ(one.pieces, (std::vector<Piece>{{0, 100, 0}, {100, 10, 210}, {110, 30, std::nullopt}, {140, 10, 500}}));
}

// On real content: an edit costs the chunks around it, not the file.
TEST(Plan, AnInsertedRunCostsAboutItsOwnSize) {
  const Bytes old = random_bytes(8 << 20, 11);
  // The run goes in at 2 MiB, and the rest of the old file follows unchanged but shifted by 100000
  // bytes.
  Bytes next(old.begin(), old.begin() + (2 << 20));
  const Bytes added = random_bytes(100000, 12);
  next.insert(next.end(), added.begin(), added.end());
  next.insert(next.end(), old.begin() + (2 << 20), old.end());
  const auto plan = make_plan(index_bytes(next), chunk_bytes(old, default_chunk_params));
  // The inserted run and the remains of the chunk it split lie side by side, so a single range
  // covers them.
  EXPECT_EQ(plan.fetches.size(), 1u);
  EXPECT_GE(plan.fetched_bytes, added.size());
  // Beyond the run itself, up to one maximum-size chunk on each side may be new, as the chunks at
  // its two ends mix old and added bytes.
  EXPECT_LE(plan.fetched_bytes, added.size() + 2 * default_chunk_params.max_size);
}

}  // namespace plan_tests
