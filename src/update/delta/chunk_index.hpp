#pragma once
// The chunk index a publisher puts beside a package: the chunking parameters,
// the package's total size and, in order, every chunk's length and digest.
// The client reads it from the network without any signature over it, so the
// reader trusts nothing: a bounded size, every field checked. The index only
// says which bytes to ask for; the package's own signature decides.
//
// Binary, little-endian (README, "Differential updates"):
//
//   offset  size  field
//   0       8     magic "QVCHUNKS"
//   8       4     format version, 1
//   12      4     digest algorithm, 1 = BLAKE2b-128 (16 bytes)
//   16      4     chunker, 1 = the gear hash of chunker.cpp
//   20      4     minimum chunk size
//   24      4     average chunk size (a power of two)
//   28      4     maximum chunk size
//   32      8     total size of the package
//   40      4     chunk count
//   44      4     reserved, 0
//   48      20 x count: chunk length (4), chunk digest (16)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "update/delta/chunker.hpp"
#include "base/error.hpp"

namespace quorvel::update::delta {

inline constexpr std::string_view index_magic = "QVCHUNKS";
inline constexpr std::uint32_t index_version = 1;
inline constexpr std::uint32_t index_digest_blake2b_128 = 1;
inline constexpr std::uint32_t index_chunker_gear = 1;
inline constexpr std::size_t index_header_size = 48;
inline constexpr std::size_t index_record_size = 4 + digest_size;

// Real indexes are tens of KiB (an 80 MiB package in 16 KiB chunks: 88 KiB).
inline constexpr std::size_t max_index_size = std::size_t{8} << 20;
// The largest package an index may describe.
inline constexpr std::uint64_t max_indexed_size = std::uint64_t{4} << 30;

struct ChunkIndex {
  ChunkParams params;
  std::uint64_t total_size = 0;
  std::vector<Chunk> chunks;  // offsets follow from the lengths
};

// The index of a whole package, chunked with PARAMS.
ChunkIndex make_index(std::vector<Chunk> chunks, const ChunkParams& params);

std::vector<std::uint8_t> write_index(const ChunkIndex& index);

// Untrusted input. Refuses anything not exactly as write_index writes it.
Result<ChunkIndex> read_index(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::update::delta
