#pragma once
// The top level of a chunk index: the package's chunks grouped into
// content-defined regions, each named by the digest of its chunks' digests.
// A client fetches this small file first, groups its old file's chunks the
// same way, and fetches the chunk records (from the format-2 index beside
// it, which old clients read unchanged) only of the regions it does not
// hold. Untrusted like the index: every field checked, limits weighed
// before anything is fetched or allocated for them.
//
// Binary, little-endian (docs/chunk-index.md, "The region index"):
//
//   offset  size  field
//   0       8     magic "QVREGION"
//   8       4     format version, 1
//   12      4     average chunks per region (a power of two, 2 to 4096)
//   16      4     maximum chunks per region (the average to 4 x the average)
//   20      4     region count
//   24      8     total size of the package
//   32      4     chunk count
//   36      4     sub-chunk count
//   40      32 x region count: region length (8), its chunk count (4), its
//                 sub-chunk count (4), digest (16), in file order
//
// A region ends after the first chunk whose digest's first four bytes, read
// as a little-endian number, are a multiple of the average; after the
// maximum number of chunks at the latest; and at the package's end. Its
// digest is the BLAKE2b-128 digest of its chunks' digests, in order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"

namespace quorvel::update::delta {

inline constexpr std::string_view region_magic = "QVREGION";
inline constexpr std::uint32_t region_version = 1;
inline constexpr std::size_t region_header_size = 40;
inline constexpr std::size_t region_record_size = 32;
inline constexpr std::uint32_t largest_region_average = 4096;
// The largest region index read: 32,768 regions, four times those of a
// package at the ceiling (2 GiB) at the publisher's sizes.
inline constexpr std::size_t max_region_index_size = std::size_t{1} << 20;

struct RegionParams {
  std::uint32_t avg_chunks = 0;
  std::uint32_t max_chunks = 0;
  friend bool operator==(const RegionParams&, const RegionParams&) = default;
};

// What the publisher's tool writes: about 290 KiB of package a region, so an
// 80 MiB package has a top level of about 9 KiB, and each region the old
// file lacks costs 320 bytes of chunk records (BENCHMARKS.md).
inline constexpr RegionParams default_region_params{16, 64};

struct Region {
  std::uint64_t offset = 0;  // in the package
  std::uint64_t length = 0;
  std::uint32_t first_chunk = 0, chunk_count = 0;
  std::uint32_t first_fine = 0, fine_count = 0;
  Digest digest{};
  friend bool operator==(const Region&, const Region&) = default;
};

// The regions of CHUNKS (in file order, all digested); FINE_COUNTS, when not
// empty, gives each chunk's number of sub-chunks.
std::vector<Region> group_regions(std::span<const Chunk> chunks, const RegionParams& params,
                                  std::span<const std::uint32_t> fine_counts = {});

// Whether a region may end after a chunk of digest DIGEST before its maximum.
bool ends_region(const Digest& digest, const RegionParams& params);

// The digest of a region made of CHUNKS.
Digest region_digest(std::span<const Chunk> chunks);

// The whole file for INDEX (a writer's index, sub-chunks known).
std::vector<std::uint8_t> write_regions(const ChunkIndex& index, const RegionParams& params = default_region_params);

struct RegionHeader {
  RegionParams params;
  std::uint32_t region_count = 0;
  std::uint64_t total_size = 0;
  std::uint32_t chunk_count = 0, fine_count = 0;
  std::uint64_t file_size = 0;
};

// Untrusted: the first region_header_size bytes, weighed against the header
// of the chunk index CHUNKS it must describe.
Result<RegionHeader> read_region_header(std::span<const std::uint8_t> bytes, const IndexHeader& chunks);

// Untrusted: the whole file, of the header HEADER read above.
Result<std::vector<Region>> read_regions(const RegionHeader& header, const IndexHeader& chunks,
                                         std::span<const std::uint8_t> bytes);

// Untrusted: RECORDS, the chunk records of REGION (from the chunk index
// beside it). The chunks must be those that the writer would have grouped
// into that region: their lengths, sub-chunk counts and digests add up to it.
// FINE_COUNTS receives each chunk's sub-chunk count.
Result<std::vector<Chunk>> read_region_chunks(const RegionHeader& header, const IndexHeader& chunks,
                                              const Region& region, bool last, std::span<const std::uint8_t> records,
                                              std::vector<std::uint32_t>& fine_counts);

}  // namespace quorvel::update::delta
