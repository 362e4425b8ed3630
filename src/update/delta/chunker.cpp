#include "update/delta/chunker.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <sodium.h>

namespace quorvel::update::delta {
namespace {

// The gear table is part of the index format: the first 256 outputs of
// SplitMix64 seeded with 0. Changing it changes every boundary.
constexpr std::array<std::uint64_t, 256> gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0;
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> gear = gear_table();

// The hash shifts left by one per byte, so its top bits depend on the last
// 64 bytes. A cut needs the top log2(avg)+2 bits clear before the average
// size and the top log2(avg)-2 bits after it (normalised chunking): chunk
// lengths gather near the average.
constexpr std::uint64_t top_bits(unsigned n) { return n == 0 ? 0 : ~std::uint64_t{0} << (64 - n); }

constexpr std::size_t read_buffer_size = std::size_t{8} << 20;

}  // namespace

Result<void> check_params(const ChunkParams& p) {
  const bool ordered = smallest_chunk_limit <= p.min_size && p.min_size <= p.avg_size && p.avg_size <= p.max_size &&
                       p.max_size <= largest_chunk_limit;
  if (!ordered || !std::has_single_bit(p.avg_size) || p.avg_size < (4u << 10))
    return fail("chunk sizes out of range: minimum " + std::to_string(p.min_size) + ", average " +
                std::to_string(p.avg_size) + ", maximum " + std::to_string(p.max_size));
  return {};
}

Result<void> check_fine_params(const ChunkParams& chunks, const ChunkParams& f) {
  const bool ordered = smallest_fine_limit <= f.min_size && f.min_size <= f.avg_size && f.avg_size <= f.max_size &&
                       f.max_size <= largest_fine_limit && f.avg_size <= chunks.min_size;
  // All but the last sub-chunk of a chunk are at least the minimum long. The
  // minimum is only divided by once its range is known (it may be 0).
  const bool few = ordered && (std::uint64_t{chunks.max_size} - 1) / f.min_size + 1 <= max_fine_per_chunk;
  if (!ordered || !few || !std::has_single_bit(f.avg_size))
    return fail("sub-chunk sizes out of range: minimum " + std::to_string(f.min_size) + ", average " +
                std::to_string(f.avg_size) + ", maximum " + std::to_string(f.max_size));
  return {};
}

FineDigest fine_digest_of(std::span<const std::uint8_t> bytes) {
  const Digest full = digest_of(bytes);
  FineDigest digest{};
  std::copy_n(full.begin(), digest.size(), digest.begin());
  return digest;
}

std::vector<FineChunk> fine_chunks(std::span<const std::uint8_t> chunk, std::uint64_t offset, const ChunkParams& fine) {
  std::vector<FineChunk> out;
  for (std::size_t at = 0; at < chunk.size();) {
    const std::size_t length = chunk_length(chunk.subspan(at), fine);
    out.push_back({offset + at, static_cast<std::uint32_t>(length), fine_digest_of(chunk.subspan(at, length))});
    at += length;
  }
  return out;
}

Digest digest_of(std::span<const std::uint8_t> bytes) {
  // Without initialisation libsodium hashes with its portable code.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return digest;
}

std::size_t chunk_length(std::span<const std::uint8_t> data, const ChunkParams& params) {
  std::size_t n = data.size();
  if (n <= params.min_size) return n;
  n = std::min<std::size_t>(n, params.max_size);
  const std::size_t normal = std::min<std::size_t>(n, params.avg_size);
  const auto bits = static_cast<unsigned>(std::countr_zero(params.avg_size));
  const std::uint64_t strict = top_bits(bits + 2), loose = top_bits(bits - 2);
  std::uint64_t hash = 0;
  std::size_t i = params.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + gear[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return n;
}

std::vector<Chunk> chunk_bytes(std::span<const std::uint8_t> bytes, const ChunkParams& params) {
  std::vector<Chunk> chunks;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = chunk_length(bytes.subspan(at), params);
    chunks.push_back({at, static_cast<std::uint32_t>(length), digest_of(bytes.subspan(at, length))});
    at += length;
  }
  return chunks;
}

Result<std::vector<Chunk>> chunk_file(int fd, const ChunkParams& params,
                                      const std::function<void(std::span<const std::uint8_t>)>& on_bytes,
                                      const KeepFn& keep) {
  TRY(check_params(params));
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(read_buffer_size, std::size_t{params.max_size} * 2));
  std::vector<Chunk> chunks;
  std::uint64_t file_offset = 0;  // of buffer[0]
  std::size_t begin = 0, end = 0;   // unchunked bytes in the buffer
  bool at_end = false;
  for (;;) {
    // Chunk while a whole maximum-length chunk is in the buffer, or the rest
    // of the file is.
    while (end - begin >= params.max_size || (at_end && begin < end)) {
      const std::span<const std::uint8_t> rest(buffer.data() + begin, end - begin);
      const auto length = static_cast<std::uint32_t>(chunk_length(rest, params));
      if (!keep || keep(file_offset + begin, rest.first(length)))
        chunks.push_back({file_offset + begin, length, digest_of(rest.first(length))});
      begin += length;
    }
    if (at_end) return chunks;
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    file_offset += begin;
    end -= begin;
    begin = 0;
    while (end < buffer.size()) {
      const ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(os_error("reading the file to chunk failed", errno));
      if (got == 0) {
        at_end = true;
        break;
      }
      if (on_bytes) on_bytes({buffer.data() + end, static_cast<std::size_t>(got)});
      end += static_cast<std::size_t>(got);
    }
  }
}

}  // namespace quorvel::update::delta
