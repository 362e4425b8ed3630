// The region index, the top level of a chunk index: regions that follow the
// content, and a reader that refuses every file the writer would not write,
// weighing its counts before anything is fetched for them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "random_bytes.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/region_index.hpp"

namespace {

using namespace quorvel::update::delta;
using Bytes = std::vector<std::uint8_t>;

using quorvel::testing::random_bytes;

// Writes v as four bytes, lowest first: put32(b, 8, 2) leaves 02 00 00 00 at offsets 8 to 11.
// Nothing checks the range, so at + 3 must lie inside b.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The low half goes first, so the eight bytes are little-endian as a whole, and get32 at the same
// offset reads back a value below 4 GiB.
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // The byte is widened to 32 bits before the shift; otherwise it would be promoted to a signed
  // int, and a top byte of 0x80 or more would reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// Members are initialised in the order of their declaration and are made from those above them, so
// the order matters. The header is dereferenced without a check, on the premise that an index just
// written can be read.
struct Fixture {
  Bytes package = random_bytes(6 << 20, 7);
  ChunkIndex index = index_bytes(package);
  Bytes chunks = write_index(index);
  IndexHeader header = *read_index_header(chunks);
  Bytes regions = write_regions(index);
};

TEST(RegionIndex, WrittenThenReadGivesTheGroupsOfTheChunks) {
  Fixture f;
  const auto header = read_region_header(f.regions, f.header);
  ASSERT_TRUE(header) << header.error().message;
  const auto regions = read_regions(*header, f.header, f.regions);
  ASSERT_TRUE(regions) << regions.error().message;
  EXPECT_EQ(header->params, default_region_params);
  // 6 MiB in about 340 chunks of 16 KiB: about 20 regions of 16.
  EXPECT_GT(regions->size(), 8u);
  EXPECT_LT(regions->size(), 60u);
  // An exact size: a header and fixed-size records, with nothing after them.
  EXPECT_EQ(f.regions.size(), region_header_size + regions->size() * region_record_size);
  std::vector<std::uint32_t> counts;
  // fine_first holds running totals, one entry more than there are chunks, so neighbours differ by
  // the sub-chunks of one chunk: 0, 5, 12 would give counts of 5 and 7.
  for (std::size_t i = 0; i < f.index.chunks.size(); ++i) counts.push_back(f.index.fine_first[i + 1] - f.index.fine_first[i]);
  EXPECT_EQ(*regions, group_regions(f.index.chunks, default_region_params, counts));
  // Each region's chunk records, taken from the chunk index, read back as its chunks.
  for (std::size_t i = 0; i < regions->size(); ++i) {
    const auto& r = (*regions)[i];
    // Chunk records have a fixed size and a region's chunks are consecutive, so its records are
    // one unbroken slice of the chunk index.
    const auto records = std::span<const std::uint8_t>(f.chunks).subspan(
        index_header_size + std::size_t{r.first_chunk} * index_record_size, std::size_t{r.chunk_count} * index_record_size);
    std::vector<std::uint32_t> fine;
    // The fourth argument is true just for the last region. The call also fills fine, one
    // sub-chunk count per chunk, counted from the start of the region.
    const auto read = read_region_chunks(*header, f.header, r, i + 1 == regions->size(), records, fine);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), r.chunk_count);
    for (std::size_t j = 0; j < read->size(); ++j) {
      // Offsets are compared with those in the whole index, so they must be positions in the
      // content, not distances from the start of the region.
      EXPECT_EQ((*read)[j].offset, f.index.chunks[r.first_chunk + j].offset);
      EXPECT_EQ((*read)[j].digest, f.index.chunks[r.first_chunk + j].digest);
      EXPECT_EQ(fine[j], counts[r.first_chunk + j]);
    }
  }
}

TEST(RegionIndex, AnInsertionChangesOnlyTheRegionsAroundIt) {
  const Bytes old = random_bytes(8 << 20, 11);
  Bytes next = old;
  const Bytes inserted = random_bytes(3000, 12);
  // The bytes go in at 4 MiB, the middle, so the half behind them keeps its content but moves by
  // 3000.
  next.insert(next.begin() + (4 << 20), inserted.begin(), inserted.end());
  const auto a = group_regions(chunk_bytes(old, default_chunk_params), default_region_params);
  const auto b = group_regions(chunk_bytes(next, default_chunk_params), default_region_params);
  // Regions are matched by digest wherever they lie. Those behind the insertion can match only if
  // the digest does not depend on the offset.
  std::set<Digest> held;
  for (const auto& r : a) held.insert(r.digest);
  std::size_t lacking = 0;
  for (const auto& r : b) lacking += !held.contains(r.digest);
  // At least one region has to be new, as the inserted bytes must be in one; a second is allowed
  // because the change can move a region boundary.
  EXPECT_GE(lacking, 1u);
  EXPECT_LE(lacking, 2u) << "of " << b.size() << " regions";
}

// Every field the writer would not have written, each refused at the header
// or the records, before anything is fetched for what they state.
TEST(RegionIndex, RefusesWhatTheWriterWouldNotWrite) {
  Fixture f;
  // Offset of the first region record, in which the cases below change the length (64 bits at 0),
  // the chunk count (at 8) and the sub-chunk count (at 12).
  const std::size_t first = region_header_size;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
  };
  // Header fields by offset: magic 0, version 8, average 12, maximum 16, region count 20, total
  // size 24 (64 bits), chunk count 32, sub-chunk count 36. A case that moves one field may move
  // another to keep it in line: the average of 8192 comes with a maximum of 8192, so that the
  // maximum is not below it. With an average of 16 the maximum may be 64, hence 65; and about 340
  // chunks at 64 a region need at least 6 regions, hence the refusal of 1.
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }},
      {"version", [](Bytes& b) { put32(b, 8, 2); }},
      {"average of 1", [](Bytes& b) { put32(b, 12, 1); }},
      {"average not a power of two", [](Bytes& b) { put32(b, 12, 24); }},
      {"average above the largest", [](Bytes& b) { put32(b, 12, 8192), put32(b, 16, 8192); }},
      {"maximum below the average", [](Bytes& b) { put32(b, 16, 8); }},
      {"maximum above 4 x the average", [](Bytes& b) { put32(b, 16, 65); }},
      {"no region", [](Bytes& b) { put32(b, 20, 0); }},
      {"more regions than chunks", [](Bytes& b) { put32(b, 20, get32(b, 32) + 1); }},
      {"too few regions for the maximum", [](Bytes& b) { put32(b, 20, 1); }},
      {"a region count that says a file of 4 GiB", [](Bytes& b) { put32(b, 20, 0x7fffffff); }},
      {"another total", [](Bytes& b) { put64(b, 24, get32(b, 24) + 1ull); }},
      {"another chunk count", [](Bytes& b) { put32(b, 32, get32(b, 32) - 1); }},
      {"another sub-chunk count", [](Bytes& b) { put32(b, 36, get32(b, 36) + 1); }},
      {"a region of no chunk", [first](Bytes& b) { put32(b, first + 8, 0); }},
      {"a region above the maximum", [first](Bytes& b) { put32(b, first + 8, 65); }},
      {"a region longer than its chunks can be", [first](Bytes& b) { put64(b, first, 64ull << 20); }},
      {"a region shorter than its chunks can be", [first](Bytes& b) { put64(b, first, 100); }},
      {"a region of fewer sub-chunks than chunks", [first](Bytes& b) { put32(b, first + 12, get32(b, first + 8) - 1); }},
      {"regions that do not add up", [first](Bytes& b) {
         // One byte more is still a plausible length for the region by itself; it shows only when
         // the lengths are added up and compared with the total.
         put64(b, first, get32(b, first) + 1ull);
       }},
      {"one byte more", [](Bytes& b) { b.push_back(0); }},
      {"one byte less", [](Bytes& b) { b.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that corruptions do not pile up.
    Bytes bytes = f.regions;
    c.corrupt(bytes);
    auto header = read_region_header(bytes, f.header);
    // Either stage may refuse. If the header is refused the case is done; if it is accepted, the
    // records must be refused.
    if (header) {
      EXPECT_FALSE(read_regions(*header, f.header, bytes)) << c.name;
    }
  }
  // The last header field takes bytes 36 to 39, so 39 bytes end one short of it.
  EXPECT_FALSE(read_region_header(Bytes(f.regions.begin(), f.regions.begin() + 39), f.header)) << "short header";
}

TEST(RegionIndex, RefusesChunkRecordsThatAreNotTheRegions) {
  Fixture f;
  const auto header = *read_region_header(f.regions, f.header);
  const auto regions = *read_regions(header, f.header, f.regions);
  // Regions 1 and 2 are both used, and with three or more, region 1 is not the last, which is what
  // the false passed below states.
  ASSERT_GE(regions.size(), 3u);
  const Region& r = regions[1];
  const auto records_of = [&](const Region& region) {
    const auto at = index_header_size + std::size_t{region.first_chunk} * index_record_size;
    return Bytes(f.chunks.begin() + static_cast<std::ptrdiff_t>(at),
                 f.chunks.begin() + static_cast<std::ptrdiff_t>(at + std::size_t{region.chunk_count} * index_record_size));
  };
  std::vector<std::uint32_t> fine;
  // The untouched records must be accepted first, or the refusals below would prove nothing about
  // the corruptions.
  ASSERT_TRUE(read_region_chunks(header, f.header, r, false, records_of(r), fine));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
  };
  // In a chunk record, bytes 0 to 2 are the length, byte 3 the sub-chunk count, and the digest
  // starts at byte 4. Each case starts from the first record of the region, except the last one,
  // which drops a whole record from the end.
  const Case cases[] = {
      {"another digest", [](Bytes& b) { b[4] ^= 1; }},
      {"a length of 0", [](Bytes& b) { b[0] = b[1] = b[2] = 0; }},
      {"a length below the minimum", [](Bytes& b) { b[0] = 1, b[1] = b[2] = 0; }},
      {"another sub-chunk count", [](Bytes& b) { b[3] = static_cast<std::uint8_t>(b[3] + 1); }},
      {"a record less", [](Bytes& b) { b.resize(b.size() - index_record_size); }},
  };
  for (const auto& c : cases) {
    Bytes bytes = records_of(r);
    c.corrupt(bytes);
    EXPECT_FALSE(read_region_chunks(header, f.header, r, false, bytes, fine)) << c.name;
  }
  // Another region's records, and the records of a region grouped otherwise
  // (its digest made to match, as a hostile file would).
  EXPECT_FALSE(read_region_chunks(header, f.header, r, false, records_of(regions[2]), fine)) << "another region's";
  // Count, length, sub-chunks and digest are all made to agree with the joined records, so what is
  // left to refuse is the grouping itself: the writer would have ended a region where r ends.
  Region merged = r;
  merged.chunk_count = r.chunk_count + regions[2].chunk_count;
  merged.length = r.length + regions[2].length;
  merged.fine_count = r.fine_count + regions[2].fine_count;
  std::vector<Chunk> both(f.index.chunks.begin() + r.first_chunk,
                          f.index.chunks.begin() + r.first_chunk + merged.chunk_count);
  merged.digest = region_digest(both);
  Bytes joined = records_of(r);
  const Bytes next = records_of(regions[2]);
  joined.insert(joined.end(), next.begin(), next.end());
  // Above the maximum, the chunk count alone would be a reason to refuse, and the case would say
  // nothing about the grouping.
  if (merged.chunk_count <= header.params.max_chunks) {
    EXPECT_FALSE(read_region_chunks(header, f.header, merged, false, joined, fine)) << "two regions as one";
  }
}

// The header alone says how large the file is: one above the bound is
// refused before its records are asked for, one at the bound is not.
TEST(RegionIndex, ARegionIndexAboveItsBoundIsRefusedAtItsHeader) {
  IndexHeader chunks;
  chunks.params = default_chunk_params;
  chunks.fine_params = default_fine_params;
  chunks.chunk_count = 200000;
  chunks.fine_count = 200000 * 16;
  // 200000 chunks of 16 KiB are 3276800000 bytes; the product is taken in 64 bits.
  chunks.total_size = std::uint64_t{chunks.chunk_count} * (16u << 10);
  Bytes header(region_header_size, 0);
  std::memcpy(header.data(), region_magic.data(), region_magic.size());
  put32(header, 8, region_version);
  // An average of 2 and a maximum of 8 allow many small regions: 200000 chunks need at least 25000
  // of them. The count at the bound must not fall below that, or it would be refused for another
  // reason.
  put32(header, 12, 2);
  put32(header, 16, 8);
  put64(header, 24, chunks.total_size);
  put32(header, 32, chunks.chunk_count);
  put32(header, 36, chunks.fine_count);
  // The division rounds down, so this many records fit within the bound and one more does not.
  const std::uint32_t most = (max_region_index_size - region_header_size) / region_record_size;
  put32(header, 20, most);
  const auto at_bound = read_region_header(header, chunks);
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  EXPECT_EQ(at_bound->file_size, region_header_size + std::uint64_t{most} * region_record_size);
  put32(header, 20, most + 1);
  const auto above = read_region_header(header, chunks);
  ASSERT_FALSE(above);
  // The message is checked so that a refusal for some other reason does not pass for this one.
  EXPECT_NE(above.error().message.find("larger than 1 MiB"), std::string::npos) << above.error().message;
}

}  // namespace
