/*
 * Builds a chunk index, writes it as little-endian bytes, and reads such bytes back with each
 * length and count checked. The writer's path goes from package bytes through the chunker to one
 * in-memory index and then to a flat byte vector. The reader works in stages that must run in
 * order: the header fixes the sizes, the base gives chunk lengths and sub-chunk counts, and only
 * then can one chunk's sub-chunk records be located and parsed. The stages share fine_first, the
 * running sub-chunk count that ties a chunk to its records. Offsets are not stored in the file;
 * they are rebuilt by summing lengths.
 */
#include "update/delta/chunk_index.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "update/delta/bytes.hpp"

namespace quorvel::update::delta {
namespace {

using bytes::get;
using bytes::get32;
using bytes::get64;
using bytes::put16;
using bytes::put32;
using bytes::put64;

std::unexpected<Error> refuse(std::string why) { return fail("unusable chunk index: " + why); }

}  // namespace

// Needs both lists sorted by offset, because one pass over the sub-chunks hands each to the chunk
// whose end lies beyond its start. Chunks of 100 and 50 bytes with sub-chunks at 0, 60 and 100
// give fine_first 0, 2, 3.
ChunkIndex make_index(std::vector<Chunk> chunks, std::vector<FineChunk> fine, const ChunkParams& params,
                      const ChunkParams& fine_params) {
  ChunkIndex index{params, fine_params, 0, std::move(chunks), {}, std::move(fine)};
  index.fine_first.reserve(index.chunks.size() + 1);
  std::size_t next = 0;
  for (const auto& chunk : index.chunks) {
    index.fine_first.push_back(static_cast<std::uint32_t>(next));
    while (next < index.fine.size() && index.fine[next].offset < chunk.offset + chunk.length) ++next;
    index.total_size += chunk.length;
  }
  // The closing entry lets the last chunk's count be taken as a difference like the others.
  index.fine_first.push_back(static_cast<std::uint32_t>(next));
  return index;
}

ChunkIndex index_bytes(std::span<const std::uint8_t> bytes, const ChunkParams& params, const ChunkParams& fine) {
  auto chunks = chunk_bytes(bytes, params);
  std::vector<FineChunk> subs;
  for (const auto& chunk : chunks) {
    // Cutting starts afresh at each chunk, so a chunk's sub-chunks depend on its own bytes alone.
    // The chunk's offset is passed along to make theirs package-wide.
    auto cut = fine_chunks(bytes.subspan(chunk.offset, chunk.length), chunk.offset, fine);
    subs.insert(subs.end(), cut.begin(), cut.end());
  }
  return make_index(std::move(chunks), std::move(subs), params, fine);
}

// Expects fine_first to have one entry more than chunks, as make_index leaves it. The field order
// here must match the fixed offsets in read_index_header.
std::vector<std::uint8_t> write_index(const ChunkIndex& index) {
  std::vector<std::uint8_t> out(index_magic.begin(), index_magic.end());
  out.reserve(index.base_size() + index.fine.size() * index_fine_record_size);
  put32(out, index_version);
  put32(out, index_digest_blake2b_128);
  put32(out, index_chunker_gear);
  put32(out, index.params.min_size);
  put32(out, index.params.avg_size);
  put32(out, index.params.max_size);
  put64(out, index.total_size);
  put32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put32(out, index.fine_params.min_size);
  put32(out, index.fine_params.avg_size);
  put32(out, index.fine_params.max_size);
  put32(out, static_cast<std::uint32_t>(index.fine.size()));
  put32(out, 0);
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const auto& chunk = index.chunks[i];
    // Length and count share one word, so the length must stay below 2^24 and the count within 1
    // to 256. A chunk of 16384 bytes with 3 sub-chunks becomes 0x02004000, written as 00 40 00 02.
    put32(out, chunk.length | (index.fine_first[i + 1] - index.fine_first[i] - 1) << 24);
    out.insert(out.end(), chunk.digest.begin(), chunk.digest.end());
  }
  for (const auto& fine : index.fine) {
    put16(out, fine.length);
    out.insert(out.end(), fine.digest.begin(), fine.digest.end());
  }
  return out;
}

Result<IndexHeader> read_index_header(std::span<const std::uint8_t> bytes) {
  // The fixed-offset reads below do no bounds checks of their own, so this must come first.
  if (bytes.size() < index_header_size) return refuse("shorter than its header");
  if (!std::equal(index_magic.begin(), index_magic.end(), bytes.begin())) return refuse("not a chunk index");
  if (const auto version = get32(bytes, 8); version != index_version)
    return refuse("format version " + std::to_string(version) + " is not supported");
  if (get32(bytes, 12) != index_digest_blake2b_128) return refuse("the digest algorithm is not supported");
  if (get32(bytes, 16) != index_chunker_gear) return refuse("the chunker is not supported");

  IndexHeader header;
  header.params = {get32(bytes, 20), get32(bytes, 24), get32(bytes, 28)};
  // The size checks come before the counts are weighed because both minimums are divisors there.
  if (auto valid = check_params(header.params); !valid) return refuse(valid.error().message);
  header.total_size = get64(bytes, 32);
  // A total of at least 1 also keeps total - 1 below from wrapping.
  if (header.total_size == 0 || header.total_size > max_indexed_size) return refuse("total size out of range");
  header.chunk_count = get32(bytes, 40);
  header.fine_params = {get32(bytes, 44), get32(bytes, 48), get32(bytes, 52)};
  if (auto valid = check_fine_params(header.params, header.fine_params); !valid) return refuse(valid.error().message);
  header.fine_count = get32(bytes, 56);
  if (get32(bytes, 60) != 0) return refuse("reserved field not 0");
  // Widened to 64 bits so that a huge stated count cannot wrap round to a small size and pass the
  // limit.
  header.base_size = index_header_size + std::uint64_t{header.chunk_count} * index_record_size;
  if (header.base_size > max_index_size) return refuse("larger than " + std::to_string(max_index_size >> 20) + " MiB");
  // The counts are weighed against the total before any record is fetched:
  // all chunks but the last are from the minimum to the maximum long, and so
  // are the sub-chunks of a chunk but its last.
  const std::uint64_t total = header.total_size, count = header.chunk_count, fine = header.fine_count;
  // With a total of 100000, a minimum of 4096 and a maximum of 65536, the count must be from 2 to
  // 25.
  if (count * header.params.max_size < total || count > (total - 1) / header.params.min_size + 1)
    return refuse("its chunk count does not fit its total size");
  // Every chunk has from 1 to max_fine_per_chunk sub-chunks.
  if (fine < count || fine > count * max_fine_per_chunk)
    return refuse("its sub-chunk count does not match its chunk count");
  // Each chunk may end in one short sub-chunk, hence the extra count in the upper bound. With a
  // total of 100000, 4 chunks and a minimum of 512, that bound is 99996 / 512 + 4 = 199.
  if (fine * header.fine_params.max_size < total || fine > (total - count) / header.fine_params.min_size + count)
    return refuse("its sub-chunk count does not fit its total size");
  header.file_size = header.base_size + std::uint64_t{header.fine_count} * index_fine_record_size;
  return header;
}

Result<ChunkIndex> read_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_index_size) return refuse("larger than " + std::to_string(max_index_size >> 20) + " MiB");
  const auto header = TRY(read_index_header(bytes));
  // An exact match keeps each record read in the loop inside the buffer, and bounds the
  // reservations by bytes actually received.
  if (bytes.size() != header.base_size) return refuse("its length does not match its chunk count");

  ChunkIndex index;
  index.params = header.params;
  index.fine_params = header.fine_params;
  index.total_size = header.total_size;
  const std::uint32_t count = header.chunk_count;
  index.chunks.reserve(count);
  index.fine_first.reserve(std::size_t{count} + 1);
  std::uint64_t offset = 0, fine = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = index_header_size + std::size_t{i} * index_record_size;
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = get(bytes, at, 3);
    // Stored less one, so a byte of 0 means 1 sub-chunk and 255 means 256.
    const std::uint32_t subs = std::uint32_t{bytes[at + 3]} + 1;
    const bool last = i + 1 == count;
    if (chunk.length == 0 || chunk.length > index.params.max_size || (!last && chunk.length < index.params.min_size))
      return refuse("chunk " + std::to_string(i) + " has a length out of range");
    // All but the last sub-chunk are from the minimum to the maximum long,
    // the last from 1 byte.
    const ChunkParams& f = index.fine_params;
    // The length is known not to be 0 here, so the subtraction cannot wrap. A chunk of 10000 bytes
    // with sub-chunks of 512 to 4096 must have from 3 to 20.
    if (subs > (chunk.length - 1) / f.min_size + 1 || std::uint64_t{subs} * f.max_size < chunk.length)
      return refuse("chunk " + std::to_string(i) + " has a sub-chunk count out of range");
    std::memcpy(chunk.digest.data(), bytes.data() + at + 4, digest_size);
    // The cast loses nothing: a base within max_index_size has at most 419427 records of up to 256
    // sub-chunks, about 107 million.
    index.fine_first.push_back(static_cast<std::uint32_t>(fine));
    fine += subs;
    offset += chunk.length;
    // Lengths are at most 4 MiB each, so the sum cannot overflow before it
    // passes the total.
    if (offset > index.total_size) return refuse("the chunks are longer than the total size");
    index.chunks.push_back(chunk);
  }
  if (offset != index.total_size) return refuse("the chunks do not add up to the total size");
  // The header's count was only held to a range until now. File size and record positions derive
  // from it, so it must equal the sum exactly.
  if (fine != header.fine_count) return refuse("its sub-chunk count does not match its chunks'");
  index.fine_first.push_back(static_cast<std::uint32_t>(fine));
  return index;
}

// INDEX must already hold fine_first and the chunk's offset and length, which this uses to place
// and bound the records. Digests are copied, not compared with any data.
Result<std::vector<FineChunk>> read_fine_records(const ChunkIndex& index, std::size_t chunk,
                                                 std::span<const std::uint8_t> records) {
  if (chunk >= index.chunks.size()) return refuse("no chunk " + std::to_string(chunk));
  const std::size_t count = index.fine_first[chunk + 1] - index.fine_first[chunk];
  if (records.size() != count * index_fine_record_size)
    return refuse("the sub-chunk records of chunk " + std::to_string(chunk) + " have another length");
  const Chunk& whole = index.chunks[chunk];
  const ChunkParams& f = index.fine_params;
  std::vector<FineChunk> out;
  out.reserve(count);
  std::uint64_t offset = whole.offset;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * index_fine_record_size;
    FineChunk fine;
    fine.offset = offset;
    fine.length = get(records, at, 2);
    const bool last = i + 1 == count;
    if (fine.length == 0 || fine.length > f.max_size || (!last && fine.length < f.min_size))
      return refuse("sub-chunk " + std::to_string(i) + " of chunk " + std::to_string(chunk) +
                    " has a length out of range");
    std::memcpy(fine.digest.data(), records.data() + at + 2, fine_digest_size);
    offset += fine.length;
    out.push_back(fine);
  }
  // Each length can be in range and the sum still wrong; sub-chunk offsets would then run outside
  // the chunk or leave part of it uncovered.
  if (offset != whole.offset + whole.length)
    return refuse("the sub-chunks of chunk " + std::to_string(chunk) + " do not add up to its length");
  return out;
}

Result<ChunkIndex> read_whole_index(std::span<const std::uint8_t> bytes) {
  const auto header = TRY(read_index_header(bytes));
  if (bytes.size() != header.file_size) return refuse("its length does not match its counts");
  // read_index takes the base alone and proves that the chunks' counts add up to fine_count, which
  // keeps each subspan below within the file.
  auto index = TRY(read_index(bytes.first(header.base_size)));
  index.fine.reserve(header.fine_count);
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    // A chunk's records start after those of all earlier chunks: with fine_first at 5, that is 40
    // bytes past the base.
    const auto at = header.base_size + std::uint64_t{index.fine_first[i]} * index_fine_record_size;
    const auto length = std::uint64_t{index.fine_first[i + 1] - index.fine_first[i]} * index_fine_record_size;
    auto fine = TRY(read_fine_records(index, i, bytes.subspan(at, length)));
    index.fine.insert(index.fine.end(), fine.begin(), fine.end());
  }
  return index;
}

}  // namespace quorvel::update::delta
