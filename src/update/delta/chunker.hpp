#pragma once
// Content-defined chunking of package files: a gear rolling hash cuts a file
// where its content says, so that bytes inserted or removed in one place move
// the boundaries around that place only. Each chunk is named by its
// BLAKE2b-128 digest. The publisher's index and the client's view of its old
// file are made by the same code with the same parameters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace quorvel::update::delta {

// Sizes in bytes. The average is a power of two; a chunk is never shorter
// than `min_size` (except the last one of a file) nor longer than `max_size`.
struct ChunkParams {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;
  friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// What the publisher's tool writes: 4 KiB, 16 KiB, 64 KiB. Smaller chunks
// cost index bytes, larger ones fetch more around each change; between two
// real releases these fetched least in all (BENCHMARKS.md).
inline constexpr ChunkParams default_chunk_params{4u << 10, 16u << 10, 64u << 10};

// The range every reader accepts: 1 KiB <= min <= avg <= max <= 4 MiB, avg a
// power of two from 4 KiB.
inline constexpr std::uint32_t smallest_chunk_limit = 1u << 10;
inline constexpr std::uint32_t largest_chunk_limit = 4u << 20;
Result<void> check_params(const ChunkParams& params);

// 128 bits: a chunk of another content never passes for one the client has
// (and trust never rests on it: the package's signature decides), and the
// index stays small beside the ranges it saves.
inline constexpr std::size_t digest_size = 16;
using Digest = std::array<std::uint8_t, digest_size>;

Digest digest_of(std::span<const std::uint8_t> bytes);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest digest{};
};

// The finer level: each chunk is cut again, from its own first byte, by the
// same gear hash with smaller sizes into sub-chunks. A small edit inside a
// chunk then costs the sub-chunks around it, not the chunk. The sizes the
// publisher's tool writes: 256 B, 1 KiB, 4 KiB.
inline constexpr ChunkParams default_fine_params{256, 1u << 10, 4u << 10};

// The range every reader accepts: 64 B <= min <= avg <= max <= 32 KiB, avg a
// power of two from 64 B and at most the chunks' minimum, and no chunk of
// CHUNKS' maximum size cut into more than max_fine_per_chunk sub-chunks.
inline constexpr std::uint32_t smallest_fine_limit = 64;
inline constexpr std::uint32_t largest_fine_limit = 32u << 10;
inline constexpr std::size_t max_fine_per_chunk = 256;
Result<void> check_fine_params(const ChunkParams& chunks, const ChunkParams& fine);

// A sub-chunk is named by the first 6 bytes of its BLAKE2b-128 digest. That
// only has to tell apart the few hundred sub-chunks around a change: the
// chunk the sub-chunks make up is checked against its own digest once it is
// assembled.
inline constexpr std::size_t fine_digest_size = 6;
using FineDigest = std::array<std::uint8_t, fine_digest_size>;

FineDigest fine_digest_of(std::span<const std::uint8_t> bytes);

struct FineChunk {
  std::uint64_t offset = 0;  // in the file
  std::uint32_t length = 0;
  FineDigest digest{};
  friend bool operator==(const FineChunk&, const FineChunk&) = default;
};

// The sub-chunks of one chunk's bytes CHUNK, which start at OFFSET in the file.
std::vector<FineChunk> fine_chunks(std::span<const std::uint8_t> chunk, std::uint64_t offset, const ChunkParams& fine);

// The length of the chunk that starts at DATA's first byte, DATA being the
// rest of the file (or at least `max_size` bytes of it). PARAMS are valid.
std::size_t chunk_length(std::span<const std::uint8_t> data, const ChunkParams& params);

// Every chunk of BYTES, in order.
std::vector<Chunk> chunk_bytes(std::span<const std::uint8_t> bytes, const ChunkParams& params);

// Every chunk of the open file FD, read from its start to its end through a
// buffer of a few MiB (never mapped: a file that changes while it is read
// gives other chunks, not a crash). ON_BYTES, when given, is called with
// each stretch of the file as it is read, in order. With KEEP, which sees
// every chunk's offset and bytes, only the chunks it accepts are digested
// and returned: a chunk can only be one of another file's if their lengths
// are equal, and the digest is most of the cost.
using KeepFn = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> chunk)>;
Result<std::vector<Chunk>> chunk_file(int fd, const ChunkParams& params,
                                      const std::function<void(std::span<const std::uint8_t>)>& on_bytes = {},
                                      const KeepFn& keep = {});

}  // namespace quorvel::update::delta
