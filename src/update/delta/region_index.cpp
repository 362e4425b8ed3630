/*
 * Groups a package's chunks into regions whose ends depend on chunk digests, writes them as a
 * compact binary index, and reads such an index back with every field checked. The writing side
 * derives sub-chunk counts, groups the chunks and serialises the regions. The reading side runs in
 * stages: the header is weighed against the chunk index's header, then the region records against
 * that header, then one region's chunk records against its region. Offsets and first indexes are
 * not stored; they are rebuilt as running sums. Both sides share the boundary test and the region
 * digest, so a reader can recompute the writer's grouping.
 */
#include "update/delta/region_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "update/delta/bytes.hpp"

namespace quorvel::update::delta {
namespace {

using bytes::get;
using bytes::get32;
using bytes::get64;
using bytes::put32;
using bytes::put64;

std::unexpected<Error> refuse(std::string why) { return fail("unusable region index: " + why); }

}  // namespace

// The mask works as a remainder only because the average is a power of two, which
// read_region_header enforces. With an average of 16 the mask is 15, so a digest starting with
// byte 0x30 ends a region and one starting with 0x31 does not.
bool ends_region(const Digest& digest, const RegionParams& params) {
  return (get32(digest, 0) & (params.avg_chunks - 1)) == 0;
}

// Hashes the digests alone, neither offsets nor lengths, so the same run of chunks gives the same
// digest wherever it lies in a file.
Digest region_digest(std::span<const Chunk> chunks) {
  std::vector<std::uint8_t> digests;
  digests.reserve(chunks.size() * digest_size);
  for (const auto& chunk : chunks) digests.insert(digests.end(), chunk.digest.begin(), chunk.digest.end());
  return digest_of(digests);
}

// One pass over the chunks; no chunks give no regions. When FINE_COUNTS is not empty it needs an
// entry for each chunk, since it is indexed by chunk number.
std::vector<Region> group_regions(std::span<const Chunk> chunks, const RegionParams& params,
                                  std::span<const std::uint32_t> fine_counts) {
  std::vector<Region> out;
  Region current;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (current.chunk_count == 0) current.offset = chunks[i].offset;
    ++current.chunk_count;
    current.length += chunks[i].length;
    if (!fine_counts.empty()) current.fine_count += fine_counts[i];
    // The last test closes a region at the end of the input, so the final chunks are not dropped
    // when neither digest nor maximum ends them.
    if (ends_region(chunks[i].digest, params) || current.chunk_count == params.max_chunks || i + 1 == chunks.size()) {
      current.digest = region_digest(chunks.subspan(current.first_chunk, current.chunk_count));
      out.push_back(current);
      // The finished region is copied because the reset clears the counts from which the next
      // one's first indexes are computed: a region starting at chunk 5 with 3 chunks is followed
      // by one starting at 8.
      const Region done = current;
      current = {};
      current.first_chunk = done.first_chunk + done.chunk_count;
      current.first_fine = done.first_fine + done.fine_count;
    }
  }
  return out;
}

std::vector<std::uint8_t> write_regions(const ChunkIndex& index, const RegionParams& params) {
  std::vector<std::uint32_t> counts;
  counts.reserve(index.chunks.size());
  // fine_first holds running totals with one entry more than there are chunks: 0, 3, 7 means 3
  // sub-chunks, then 4.
  for (std::size_t i = 0; i < index.chunks.size(); ++i) counts.push_back(index.fine_first[i + 1] - index.fine_first[i]);
  const auto regions = group_regions(index.chunks, params, counts);
  std::vector<std::uint8_t> out(region_magic.begin(), region_magic.end());
  out.reserve(region_header_size + regions.size() * region_record_size);
  put32(out, region_version);
  put32(out, params.avg_chunks);
  put32(out, params.max_chunks);
  put32(out, static_cast<std::uint32_t>(regions.size()));
  put64(out, index.total_size);
  put32(out, static_cast<std::uint32_t>(index.chunks.size()));
  put32(out, index.fine_first.empty() ? 0 : index.fine_first.back());
  for (const auto& region : regions) {
    put64(out, region.length);
    put32(out, region.chunk_count);
    put32(out, region.fine_count);
    out.insert(out.end(), region.digest.begin(), region.digest.end());
  }
  return out;
}

Result<RegionHeader> read_region_header(std::span<const std::uint8_t> bytes, const IndexHeader& chunks) {
  // Has to come first: the magic comparison and the fixed-offset reads below rely on these bytes
  // being there.
  if (bytes.size() < region_header_size) return refuse("shorter than its header");
  if (!std::equal(region_magic.begin(), region_magic.end(), bytes.begin())) return refuse("not a region index");
  if (const auto version = get32(bytes, 8); version != region_version)
    return refuse("format version " + std::to_string(version) + " is not supported");
  RegionHeader header;
  header.params = {get32(bytes, 12), get32(bytes, 16)};
  const auto& p = header.params;
  // The average is bounded before it is multiplied by 4, so the product stays within 16384 and
  // cannot wrap.
  if (p.avg_chunks < 2 || p.avg_chunks > largest_region_average || !std::has_single_bit(p.avg_chunks) ||
      p.max_chunks < p.avg_chunks || p.max_chunks > 4 * p.avg_chunks)
    return refuse("region sizes out of range");
  header.region_count = get32(bytes, 20);
  header.total_size = get64(bytes, 24);
  header.chunk_count = get32(bytes, 32);
  header.fine_count = get32(bytes, 36);
  if (header.total_size != chunks.total_size || header.chunk_count != chunks.chunk_count ||
      header.fine_count != chunks.fine_count)
    return refuse("it describes another chunk index");
  // Every region holds from 1 to the maximum chunks.
  const std::uint64_t count = header.region_count;
  // The product is computed in 64 bits and cannot wrap. With a maximum of 64, 1000 chunks need at
  // least 16 regions, as 15 hold only 960.
  if (count == 0 || count > header.chunk_count || count * p.max_chunks < header.chunk_count)
    return refuse("its region count does not fit its chunk count");
  header.file_size = region_header_size + count * region_record_size;
  if (header.file_size > max_region_index_size)
    return refuse("larger than " + std::to_string(max_region_index_size >> 20) + " MiB");
  return header;
}

Result<std::vector<Region>> read_regions(const RegionHeader& header, const IndexHeader& chunks,
                                         std::span<const std::uint8_t> bytes) {
  // With the length equal to the size computed from the region count, each record read in the loop
  // lies within BYTES.
  if (bytes.size() != header.file_size) return refuse("its length does not match its region count");
  std::vector<Region> out;
  out.reserve(header.region_count);
  // Kept in 64 bits so that a sum passing a 32-bit header count is seen as too large instead of
  // wrapping.
  std::uint64_t offset = 0, chunk = 0, fine = 0;
  const auto& c = chunks.params;
  for (std::uint32_t i = 0; i < header.region_count; ++i) {
    const std::size_t at = region_header_size + std::size_t{i} * region_record_size;
    Region region;
    region.offset = offset;
    region.length = get64(bytes, at);
    region.chunk_count = get32(bytes, at + 8);
    region.fine_count = get32(bytes, at + 12);
    std::memcpy(region.digest.data(), bytes.data() + at + 16, digest_size);
    const bool last = i + 1 == header.region_count;
    const std::uint64_t n = region.chunk_count;
    const std::string which = "region " + std::to_string(i);
    if (n == 0 || n > header.params.max_chunks)
      return refuse(which + " has a chunk count out of range");
    // All chunks but the package's last are from the minimum to the maximum
    // long, and so are a chunk's sub-chunks but its last.
    const std::uint64_t shortest = last ? (n - 1) * c.min_size + 1 : n * c.min_size;
    if (region.length < shortest || region.length > n * c.max_size) return refuse(which + " has a length out of range");
    const std::uint64_t subs = region.fine_count;
    // A chunk of length L has at most (L - 1) / min + 1 sub-chunks; summed over n chunks that is
    // bounded by (length - n) / min + n. For 2 chunks of 10000 bytes together and a minimum of
    // 256, the bound is 9998 / 256 + 2 = 41.
    if (subs < n || subs > n * max_fine_per_chunk || subs * chunks.fine_params.max_size < region.length ||
        subs > (region.length - n) / chunks.fine_params.min_size + n)
      return refuse(which + " has a sub-chunk count out of range");
    // The casts lose nothing: the previous round checked both sums against 32-bit header counts.
    region.first_chunk = static_cast<std::uint32_t>(chunk);
    region.first_fine = static_cast<std::uint32_t>(fine);
    chunk += n;
    fine += subs;
    offset += region.length;
    if (chunk > header.chunk_count || fine > header.fine_count || offset > header.total_size)
      return refuse("the regions hold more than the package");
    out.push_back(region);
  }
  // The loop only rules out too much; this also refuses regions that fall short of the package.
  if (chunk != header.chunk_count || fine != header.fine_count || offset != header.total_size)
    return refuse("the regions do not add up to the package");
  return out;
}

// LAST says whether REGION is the package's final one, which alone may end in a short chunk or
// without a boundary. FINE_COUNTS is cleared first and may be partly filled after a refusal.
Result<std::vector<Chunk>> read_region_chunks(const RegionHeader& header, const IndexHeader& chunks,
                                              const Region& region, bool last, std::span<const std::uint8_t> records,
                                              std::vector<std::uint32_t>& fine_counts) {
  const std::string which = "the chunks of the region at " + std::to_string(region.offset);
  if (records.size() != std::size_t{region.chunk_count} * index_record_size)
    return refuse(which + " have another length");
  const auto& c = chunks.params;
  const auto& f = chunks.fine_params;
  std::vector<Chunk> out;
  out.reserve(region.chunk_count);
  fine_counts.clear();
  std::uint64_t offset = region.offset, fine = 0;
  for (std::uint32_t i = 0; i < region.chunk_count; ++i) {
    const std::size_t at = std::size_t{i} * index_record_size;
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = get(records, at, 3);
    // The byte stores the count less one, so 0 to 255 stand for 1 to 256, the most a chunk may
    // have.
    const std::uint32_t subs = std::uint32_t{records[at + 3]} + 1;
    const bool final_chunk = i + 1 == region.chunk_count;
    // Refusing a zero length here also keeps the subtraction in the next check from wrapping.
    if (chunk.length == 0 || chunk.length > c.max_size || (!(last && final_chunk) && chunk.length < c.min_size))
      return refuse(which + ": a length out of range");
    if (subs > (chunk.length - 1) / f.min_size + 1 || std::uint64_t{subs} * f.max_size < chunk.length)
      return refuse(which + ": a sub-chunk count out of range");
    std::memcpy(chunk.digest.data(), records.data() + at + 4, digest_size);
    // The writer ends a region at the first chunk that may end it.
    const bool may_end = ends_region(chunk.digest, header.params);
    // The final chunk needs a reason to end the region: its digest, the package's end or the
    // maximum count. An earlier chunk must not have a boundary digest, or the writer would have
    // stopped there.
    if (final_chunk ? !(may_end || last || region.chunk_count == header.params.max_chunks) : may_end)
      return refuse(which + " are not grouped as the writer groups them");
    offset += chunk.length;
    fine += subs;
    fine_counts.push_back(subs);
    out.push_back(chunk);
  }
  if (offset != region.offset + region.length || fine != region.fine_count)
    return refuse(which + " do not add up to it");
  if (region_digest(out) != region.digest) return refuse(which + " do not match its digest");
  return out;
}

}  // namespace quorvel::update::delta
