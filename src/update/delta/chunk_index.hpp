#pragma once
// The chunk index a publisher puts beside a package: the chunking parameters,
// the package's total size and, in order, every chunk's length and digest,
// then every sub-chunk's. The client reads it from the network without any
// signature over it, so the reader trusts nothing: a bounded size, every
// field checked. The index only says which bytes to ask for; the package's
// own signature decides.
//
// Binary, little-endian (docs/chunk-index.md). The client fetches
// the header and the chunk records (the base), and later only the sub-chunk
// records of the chunks it lacks, each with a range request:
//
//   offset  size  field
//   0       8     magic "QVCHUNKS"
//   8       4     format version, 2
//   12      4     digest algorithm, 1 = BLAKE2b-128 (16 bytes) for chunks,
//                 its first 6 bytes for sub-chunks
//   16      4     chunker, 1 = the gear hash of chunker.cpp
//   20      4     minimum chunk size
//   24      4     average chunk size (a power of two)
//   28      4     maximum chunk size
//   32      8     total size of the package
//   40      4     chunk count
//   44      4     minimum sub-chunk size
//   48      4     average sub-chunk size (a power of two)
//   52      4     maximum sub-chunk size
//   56      4     sub-chunk count
//   60      4     reserved, 0
//   64      20 x chunk count: chunk length (3), its sub-chunk count - 1 (1),
//                 chunk digest (16)
//   then    8 x sub-chunk count: sub-chunk length (2), digest (6), in file order

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "update/delta/chunker.hpp"
#include "base/error.hpp"

namespace quorvel::update::delta {

inline constexpr std::string_view index_magic = "QVCHUNKS";
inline constexpr std::uint32_t index_version = 2;
inline constexpr std::uint32_t index_digest_blake2b_128 = 1;
inline constexpr std::uint32_t index_chunker_gear = 1;
inline constexpr std::size_t index_header_size = 64;
inline constexpr std::size_t index_record_size = 4 + digest_size;
inline constexpr std::size_t index_fine_record_size = 2 + fine_digest_size;

// The base (header and chunk records) a client fetches whole. Real ones are
// tens of KiB (an 80 MiB package in 16 KiB chunks: 88 KiB).
inline constexpr std::size_t max_index_size = std::size_t{8} << 20;
// The largest package an index may describe.
inline constexpr std::uint64_t max_indexed_size = std::uint64_t{4} << 30;

struct ChunkIndex {
  ChunkParams params;
  ChunkParams fine_params;
  std::uint64_t total_size = 0;
  std::vector<Chunk> chunks;  // offsets follow from the lengths
  // Chunk i's sub-chunk records are numbers fine_first[i] to
  // fine_first[i + 1] - 1 (chunks.size() + 1 entries).
  std::vector<std::uint32_t> fine_first;
  // Every sub-chunk, in order, when known (the writer's index; a client
  // fetches only some, with read_fine_records).
  std::vector<FineChunk> fine;

  std::uint64_t base_size() const { return index_header_size + chunks.size() * index_record_size; }
  std::uint64_t file_size() const {
    return base_size() + std::uint64_t{fine_first.empty() ? 0 : fine_first.back()} * index_fine_record_size;
  }
};

// The index of a whole package's bytes: chunked with PARAMS, each chunk cut
// into sub-chunks with FINE.
ChunkIndex index_bytes(std::span<const std::uint8_t> bytes, const ChunkParams& params = default_chunk_params,
                       const ChunkParams& fine = default_fine_params);
// The index of CHUNKS and their sub-chunks FINE (all of them, in order).
ChunkIndex make_index(std::vector<Chunk> chunks, std::vector<FineChunk> fine, const ChunkParams& params,
                      const ChunkParams& fine_params);

// The whole file: header, chunk records, sub-chunk records.
std::vector<std::uint8_t> write_index(const ChunkIndex& index);

// What the header (the first index_header_size bytes) says. Untrusted.
struct IndexHeader {
  ChunkParams params, fine_params;
  std::uint64_t total_size = 0;
  std::uint32_t chunk_count = 0, fine_count = 0;
  std::uint64_t base_size = 0, file_size = 0;
};
Result<IndexHeader> read_index_header(std::span<const std::uint8_t> bytes);

// Untrusted input: the base, exactly (header and chunk records). Refuses
// anything not exactly as write_index writes it. The result has no `fine`.
Result<ChunkIndex> read_index(std::span<const std::uint8_t> base);

// Untrusted input: RECORDS, the sub-chunk records of chunk CHUNK of INDEX (a
// read base). Refuses records that do not cut that chunk as the writer would.
Result<std::vector<FineChunk>> read_fine_records(const ChunkIndex& index, std::size_t chunk,
                                                 std::span<const std::uint8_t> records);

// Untrusted input: a whole index file, base and every sub-chunk record.
Result<ChunkIndex> read_whole_index(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::update::delta
