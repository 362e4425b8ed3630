#include "update/delta/chunk_index.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvel::update::delta {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{in[at + i]} << (8 * i);
  return v;
}
std::uint64_t get64(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint64_t{get32(in, at)} | std::uint64_t{get32(in, at + 4)} << 32;
}

std::unexpected<Error> refuse(std::string why) { return fail("unusable chunk index: " + why); }

}  // namespace

ChunkIndex make_index(std::vector<Chunk> chunks, const ChunkParams& params) {
  ChunkIndex index{params, 0, std::move(chunks)};
  for (const auto& chunk : index.chunks) index.total_size += chunk.length;
  return index;
}

std::vector<std::uint8_t> write_index(const ChunkIndex& index) {
  std::vector<std::uint8_t> out(index_magic.begin(), index_magic.end());
  out.reserve(index_header_size + index.chunks.size() * index_record_size);
  put32(out, index_version);
  put32(out, index_digest_blake2b_128);
  put32(out, index_chunker_gear);
  put32(out, index.params.min_size);
  put32(out, index.params.avg_size);
  put32(out, index.params.max_size);
  put64(out, index.total_size);
  put32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put32(out, 0);
  for (const auto& chunk : index.chunks) {
    put32(out, chunk.length);
    out.insert(out.end(), chunk.digest.begin(), chunk.digest.end());
  }
  return out;
}

Result<ChunkIndex> read_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_index_size) return refuse("larger than " + std::to_string(max_index_size >> 20) + " MiB");
  if (bytes.size() < index_header_size) return refuse("shorter than its header");
  if (!std::equal(index_magic.begin(), index_magic.end(), bytes.begin())) return refuse("not a chunk index");
  if (const auto version = get32(bytes, 8); version != index_version)
    return refuse("format version " + std::to_string(version) + " is not supported");
  if (get32(bytes, 12) != index_digest_blake2b_128) return refuse("the digest algorithm is not supported");
  if (get32(bytes, 16) != index_chunker_gear) return refuse("the chunker is not supported");

  ChunkIndex index;
  index.params = {get32(bytes, 20), get32(bytes, 24), get32(bytes, 28)};
  if (auto valid = check_params(index.params); !valid) return refuse(valid.error().message);
  index.total_size = get64(bytes, 32);
  if (index.total_size == 0 || index.total_size > max_indexed_size) return refuse("total size out of range");
  const std::uint32_t count = get32(bytes, 40);
  if (get32(bytes, 44) != 0) return refuse("reserved field not 0");
  if ((bytes.size() - index_header_size) % index_record_size != 0 ||
      (bytes.size() - index_header_size) / index_record_size != count)
    return refuse("its length does not match its chunk count");

  index.chunks.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = index_header_size + std::size_t{i} * index_record_size;
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = get32(bytes, at);
    const bool last = i + 1 == count;
    if (chunk.length == 0 || chunk.length > index.params.max_size || (!last && chunk.length < index.params.min_size))
      return refuse("chunk " + std::to_string(i) + " has a length out of range");
    std::memcpy(chunk.digest.data(), bytes.data() + at + 4, digest_size);
    offset += chunk.length;
    // Lengths are at most 4 MiB each, so the sum cannot overflow before it
    // passes the total.
    if (offset > index.total_size) return refuse("the chunks are longer than the total size");
    index.chunks.push_back(chunk);
  }
  if (offset != index.total_size) return refuse("the chunks do not add up to the total size");
  return index;
}

}  // namespace quorvel::update::delta
