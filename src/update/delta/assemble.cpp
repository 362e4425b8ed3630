/*
 * Builds a new package from the chunks of an old file and ranged requests for the rest.
 * fetch_differential drives it: it gets the chunk index, whole or by regions, cuts the old file by
 * the index's parameters, matches the chunks, fetches sub-chunk records for those without a match,
 * makes a plan and has assemble() carry it out. One ConnectionCache serves the whole run. An index
 * header's sizes are checked before more is fetched on their word, and package bytes pass the
 * verifier before they reach the caller.
 */
#include "update/delta/assemble.hpp"

#include "update/delta/region_index.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <map>
#include <utility>
#include <vector>

namespace quorvel::update::delta {
namespace {

// Reads exactly LENGTH bytes, going on after a short read. pread takes its own offset, so the
// descriptor's position stays where it was.
Result<void> read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error("reading the old file failed", errno));
    if (got == 0) return fail("the old file is shorter than when it was chunked");
    into += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

// Takes at most two requests: the fixed-size header, then the chunk records up to base_size. The
// sub-chunk records lie behind base_size and are left to fetch_fine_records, which asks for them
// once it is known which chunks are missing. REQUESTS may be null; it is raised before the result
// is looked at, so a failed request counts too.
Result<ChunkIndex> fetch_index(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                               std::uint64_t ceiling, const std::function<void(std::size_t)>& on_network,
                               std::size_t* requests) {
  std::vector<std::uint8_t> base;
  const auto collect = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    if (on_network) on_network(piece.size());
    base.insert(base.end(), piece.begin(), piece.end());
    return {};
  };
  const auto index_error = [](const Error& error) { return fail("the chunk index request failed: " + error.message); };
  auto size = fetch_start(target, options, connections, index_header_size, collect);
  if (requests) ++*requests;
  if (!size) return index_error(size.error());
  // Every size the header states is weighed before anything is fetched or
  // allocated for it.
  const auto header = TRY(read_index_header(base));
  // Later ranges are worked out from the header's sizes, so they have to agree with the size the
  // server gave.
  if (*size != header.file_size) return fail("unusable chunk index: its size does not match its header");
  if (header.total_size > ceiling)
    return fail("unusable chunk index: the package's size of " + std::to_string(header.total_size) +
                " bytes is above the ceiling of " + std::to_string(ceiling) + " bytes");
  if (header.base_size > index_header_size) {
    base.reserve(static_cast<std::size_t>(header.base_size));
    auto records = fetch_range(target, options, connections, index_header_size, header.base_size - index_header_size,
                               header.file_size, collect);
    if (requests) ++*requests;
    if (!records) return index_error(records.error());
  }
  return read_index(base);
}

Result<std::map<std::size_t, std::vector<FineChunk>>> fetch_fine_records(
    const url::Url& target, const RequestOptions& options, ConnectionCache& connections, const ChunkIndex& index,
    std::span<const std::size_t> chunks, const std::function<void(std::size_t)>& on_network, std::size_t* requests) {
  // Sub-chunk records are numbered through the whole index; chunk c owns those from fine_first[c]
  // up to, not including, fine_first[c + 1]. With fine_first 0, 3, 7, chunk 1 owns records 3 to 6,
  // and its bytes start 3 records after base_size.
  const auto record_at = [&](std::size_t n) { return index.base_size() + std::uint64_t{n} * index_fine_record_size; };
  // The chunks, in order, whose records fit the bound.
  std::vector<std::size_t> wanted;
  std::size_t records = 0;
  for (const std::size_t chunk : chunks) {
    const std::size_t count = index.fine_first[chunk + 1] - index.fine_first[chunk];
    // The first chunk that does not fit ends the list, even if a later one would fit, so WANTED is
    // a leading part of CHUNKS. The count so far never exceeds the bound, so the subtraction
    // cannot wrap. Chunks left out have no entry in the result.
    if (count > max_fine_records - records) break;
    records += count;
    wanted.push_back(chunk);
  }
  std::vector<FetchRange> ranges;
  for (const std::size_t chunk : wanted) {
    const FetchRange range{record_at(index.fine_first[chunk]), record_at(index.fine_first[chunk + 1]) - record_at(index.fine_first[chunk])};
    // Joins records that touch into one range. This relies on CHUNKS being in ascending order, as
    // does the single forward pass below.
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == range.offset)
      ranges.back().length += range.length;
    else
      ranges.push_back(range);
  }
  ranges = coalesce(std::move(ranges), max_index_requests, small_gap);

  // Each range is read as it arrives, one chunk's records at a time; the
  // stretches between the wanted chunks' records are passed over.
  std::map<std::size_t, std::vector<FineChunk>> out;
  std::vector<std::uint8_t> pending;
  pending.reserve(max_fine_per_chunk * index_fine_record_size);
  std::optional<Error> unusable;
  std::size_t next = 0;  // of WANTED
  for (const auto& range : ranges) {
    std::uint64_t at = range.offset;
    auto got = fetch_range(target, options, connections, range.offset, range.length, index.file_size(),
                           [&](std::span<const std::uint8_t> piece) -> Result<void> {
                             if (on_network) on_network(piece.size());
                             // PIECE may end anywhere, so AT tracks the file offset of its first
                             // byte. Say a chunk's records span 120 to 150 and a 40-byte piece
                             // arrives at 100: 20 bytes are skipped, 20 are kept, and AT is 140,
                             // short of the end. A next piece of 30 gives the missing 10, the
                             // records are read, and the loop goes round with the other 20 bytes
                             // for the next wanted chunk.
                             while (!piece.empty() && next < wanted.size()) {
                               const std::size_t chunk = wanted[next];
                               const auto begin = record_at(index.fine_first[chunk]);
                               const auto end = record_at(index.fine_first[chunk + 1]);
                               const auto skip = std::min<std::uint64_t>(piece.size(), begin > at ? begin - at : 0);
                               const auto take = static_cast<std::size_t>(
                                   std::min<std::uint64_t>(piece.size() - skip, end - (at + skip)));
                               pending.insert(pending.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip),
                                              piece.begin() + static_cast<std::ptrdiff_t>(skip + take));
                               piece = piece.subspan(static_cast<std::size_t>(skip) + take);
                               at += skip + take;
                               // The piece is used up; what it gave stays in PENDING until the
                               // next one arrives.
                               if (at < end) break;
                               auto fine = read_fine_records(index, chunk, pending);
                               if (!fine) {
                                 unusable = std::move(fine.error());
                                 return fail(unusable->message);
                               }
                               out.emplace(chunk, std::move(*fine));
                               pending.clear();
                               ++next;
                             }
                             return {};
                           });
    if (requests) ++*requests;
    // Tested before GOT, so that records that were refused are reported with their own error and
    // not as a failed request.
    if (unusable) return fail(std::move(*unusable));
    if (!got) return fail("the chunk index request failed: " + got.error().message);
  }
  // Covers ranges that ended without an error but before the last wanted chunk's records were
  // complete.
  if (next != wanted.size()) return fail("the chunk index request did not give every sub-chunk record asked for");
  return out;
}

// Walks the pieces in package order, copying those with an old offset from OLD_FD and fetching the
// others. AT is the package offset reached so far, and each piece has to start exactly there. A
// plan that does not add up is noticed along the way, so a failure can come after bytes were
// already passed to ON_BYTES.
Result<DeltaStats> assemble(const url::Url& package, const RequestOptions& options, ConnectionCache& connections,
                            const ChunkIndex& index, const Plan& plan, int old_fd, const BodyFn& on_bytes,
                            const std::function<void(std::size_t)>& on_network) {
  DeltaStats stats;
  ChunkVerifier verifier(index, plan.checked);
  // Both sources go through here, so the verifier sees the package's bytes once and in order,
  // wherever they came from.
  const auto emit = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    // Checked before it is passed on: the bytes that complete a chunk that
    // does not match are not (the caller drops what it was given).
    TRY(verifier.feed(bytes));
    return on_bytes(bytes);
  };
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(index.params.max_size, std::size_t{1} << 20));
  std::size_t next_fetch = 0;
  std::uint64_t at = 0;
  for (const Piece& piece : plan.pieces) {
    if (piece.offset != at) return fail("the plan does not cover the package");
    if (!piece.old_offset) {
      // Within the ranges, whose bounds are pieces' bounds.
      while (next_fetch < plan.fetches.size() && plan.fetches[next_fetch].offset == at) {
        const FetchRange& range = plan.fetches[next_fetch++];
        TRY(fetch_range(package, options, connections, range.offset, range.length, index.total_size,
                        [&](std::span<const std::uint8_t> bytes) {
                          if (on_network) on_network(bytes.size());
                          return emit(bytes);
                        }));
        stats.fetched_bytes += range.length;
        ++stats.requests;
        at += range.length;
      }
      if (at < piece.offset + piece.length) return fail("the plan has no range for a fetched piece");
      if (at > piece.offset + piece.length) return fail("the plan's ranges cross its pieces");
      continue;
    }
    for (std::uint64_t done = 0; done < piece.length;) {
      // A reused piece may be longer than the buffer: with a buffer of 1 MiB, a piece of 2.5 MiB
      // is copied in steps of 1, 1 and 0.5 MiB.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), piece.length - done));
      TRY(read_at(old_fd, buffer.data(), take, *piece.old_offset + done));
      TRY(emit({buffer.data(), take}));
      done += take;
    }
    stats.reused_bytes += piece.length;
    at += piece.length;
  }
  // The first test catches a plan that stops short, the second a chunk whose check was never
  // finished.
  if (at != index.total_size || !verifier.complete()) return fail("the plan does not cover the package");
  return stats;
}

namespace {

// The index of the package at INDEX_URL, with the top level at REGIONS_URL:
// the chunk records of the regions the old file holds are not fetched, but
// taken from its chunks (the region's digest covers theirs). OLD are the old
// file's chunks, all digested.
Result<ChunkIndex> fetch_index_by_regions(const url::Url& index_url, const url::Url& regions_url,
                                          const RequestOptions& options, ConnectionCache& connections,
                                          std::span<const Chunk> old, const IndexHeader& chunks,
                                          const std::function<void(std::size_t)>& on_network,
                                          std::uint64_t& region_bytes, std::size_t& requests) {
  // Makes a collector that reports the bytes and appends them to INTO, which the collector refers
  // to and which must outlive it.
  const auto counted = [&](std::vector<std::uint8_t>& into) {
    return [&](std::span<const std::uint8_t> piece) -> Result<void> {
      if (on_network) on_network(piece.size());
      into.insert(into.end(), piece.begin(), piece.end());
      return {};
    };
  };
  const auto region_error = [](const Error& error) {
    return fail("the region index request failed: " + error.message);
  };
  std::vector<std::uint8_t> top;
  auto size = fetch_start(regions_url, options, connections, region_header_size, counted(top));
  ++requests;
  if (!size) return region_error(size.error());
  const auto header = TRY(read_region_header(top, chunks));
  if (*size != header.file_size) return fail("unusable region index: its size does not match its header");
  // The header stays at the front and the rest is appended, since read_regions is given the file
  // as a whole.
  top.reserve(static_cast<std::size_t>(header.file_size));
  if (auto got = fetch_range(regions_url, options, connections, region_header_size,
                             header.file_size - region_header_size, header.file_size, counted(top));
      ++requests, !got)
    return region_error(got.error());
  region_bytes = top.size();
  const auto regions = TRY(read_regions(header, chunks, top));
  top = {};

  // The old file's regions, by digest.
  const auto old_regions = group_regions(old, header.params);
  // The pointers lead into old_regions, which must stay unchanged while HELD and MATCH are in use.
  // Of regions with the same digest the first is kept.
  std::map<Digest, const Region*> held;
  for (const auto& region : old_regions) held.emplace(region.digest, &region);
  std::vector<const Region*> match(regions.size(), nullptr);
  std::vector<FetchRange> ranges;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto found = held.find(regions[i].digest);
    // The length and chunk count must agree as well, because the region's chunks are later copied
    // one for one into the places of the new region's.
    if (found != held.end() && found->second->length == regions[i].length &&
        found->second->chunk_count == regions[i].chunk_count) {
      match[i] = found->second;
      continue;
    }
    // A region that starts at chunk 10 and has 4 chunks needs 4 records, from 10 records after the
    // header. If the next region is not held either, its records follow directly and the range
    // grows.
    const FetchRange range{index_header_size + std::uint64_t{regions[i].first_chunk} * index_record_size,
                           std::uint64_t{regions[i].chunk_count} * index_record_size};
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == range.offset)
      ranges.back().length += range.length;
    else
      ranges.push_back(range);
  }
  ranges = coalesce(std::move(ranges), max_index_requests, small_gap);

  ChunkIndex index;
  index.params = chunks.params;
  index.fine_params = chunks.fine_params;
  index.total_size = chunks.total_size;
  index.chunks.reserve(chunks.chunk_count);
  // One entry more than there are chunks, so that fine_first[chunk + 1] exists for the last chunk
  // too.
  index.fine_first.reserve(std::size_t{chunks.chunk_count} + 1);
  std::size_t next_range = 0;
  std::vector<std::uint8_t> records;
  std::uint64_t records_at = 0;
  std::vector<std::uint32_t> fine_counts;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& region = regions[i];
    if (const Region* from = match[i]) {
      // Its sub-chunk records are never asked for (its chunks are all held):
      // the region's count goes to its first chunk, so that the records of
      // the chunks after it are located.
      for (std::uint32_t j = 0; j < from->chunk_count; ++j) {
        Chunk chunk = old[from->first_chunk + j];
        // Moves the chunk by its distance from the region's start: an old chunk at 5300 in a
        // region at 5000 lands at 9300 when the new region starts at 9000.
        chunk.offset = region.offset + (chunk.offset - from->offset);
        // For a region of three chunks with first_fine 40 and fine_count 6, the entries are 40, 46
        // and 46, and the region after it starts at 46.
        index.fine_first.push_back(region.first_fine + (j == 0 ? 0 : region.fine_count));
        index.chunks.push_back(chunk);
      }
      continue;
    }
    const std::uint64_t want = index_header_size + std::uint64_t{region.first_chunk} * index_record_size;
    // RECORDS holds one fetched range, which may serve several regions. Regions and ranges both
    // ascend, so a region outside the buffer needs the next range, and an earlier one is never
    // needed again.
    if (records.empty() || want < records_at || want + std::uint64_t{region.chunk_count} * index_record_size >
                                                   records_at + records.size()) {
      if (next_range >= ranges.size()) return fail("the plan has no range for a region's chunk records");
      const FetchRange& range = ranges[next_range++];
      records.clear();
      records.reserve(static_cast<std::size_t>(range.length));
      records_at = range.offset;
      if (auto got = fetch_range(index_url, options, connections, range.offset, range.length, chunks.file_size,
                                 counted(records));
          ++requests, !got)
        return fail("the chunk index request failed: " + got.error().message);
    }
    const auto slice = std::span<const std::uint8_t>(records).subspan(
        static_cast<std::size_t>(want - records_at), std::size_t{region.chunk_count} * index_record_size);
    const auto read = TRY(read_region_chunks(header, chunks, region, i + 1 == regions.size(), slice, fine_counts));
    // Turns counts into starting positions: first_fine 40 with counts 2, 1 and 5 gives 40, 42 and
    // 43.
    std::uint32_t fine = region.first_fine;
    for (std::size_t j = 0; j < read.size(); ++j) {
      index.fine_first.push_back(fine);
      fine += fine_counts[j];
      index.chunks.push_back(read[j]);
    }
  }
  // The closing entry, which bounds the last chunk's sub-chunk records.
  index.fine_first.push_back(chunks.fine_count);
  return index;
}

// Fetches the header of the chunk index at TARGET.
Result<IndexHeader> fetch_index_header(const url::Url& target, const RequestOptions& options,
                                       ConnectionCache& connections, std::uint64_t ceiling,
                                       const std::function<void(std::size_t)>& on_network, std::size_t& requests) {
  std::vector<std::uint8_t> bytes;
  auto size = fetch_start(target, options, connections, index_header_size, [&](std::span<const std::uint8_t> piece) {
    if (on_network) on_network(piece.size());
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return Result<void>{};
  });
  ++requests;
  if (!size) return fail("the chunk index request failed: " + size.error().message);
  const auto header = TRY(read_index_header(bytes));
  // The same tests as in fetch_index, which the way by regions does not go through; the ranges of
  // chunk records are cut from this header's figures.
  if (*size != header.file_size) return fail("unusable chunk index: its size does not match its header");
  if (header.total_size > ceiling)
    return fail("unusable chunk index: the package's size of " + std::to_string(header.total_size) +
                " bytes is above the ceiling of " + std::to_string(ceiling) + " bytes");
  return header;
}

}  // namespace

Result<DeltaStats> fetch_differential(const url::Url& package, const url::Url& index_url, const RequestOptions& options,
                                      int old_fd, const DeltaOutput& output) {
  return fetch_differential(package, index_url, std::nullopt, options, old_fd, output);
}

// Everything up to assemble() happens before the first package byte is passed on, so an unusable
// index or an old file with nothing in common fails before on_bytes is called. The old file is
// read more than once, at chosen offsets, so OLD_FD must be seekable.
Result<DeltaStats> fetch_differential(const url::Url& package, const url::Url& index_url,
                                      const std::optional<url::Url>& regions_url, const RequestOptions& options,
                                      int old_fd, const DeltaOutput& output) {
  const auto& on_network = output.on_network;
  ConnectionCache connections;
  std::uint64_t index_bytes = 0, fine_bytes = 0, region_bytes = 0;
  std::size_t index_requests = 0;
  // All index traffic goes through here, including the top level and the sub-chunk records.
  const auto count_index = [&](std::size_t n) {
    index_bytes += n;
    if (on_network) on_network(n);
  };
  ChunkIndex index;
  std::vector<Chunk> old;
  std::vector<FetchRange> old_chunks;  // every chunk of the old file, digested or not
  if (regions_url) {
    // The chunks' sizes are known from the header alone; the old file is cut
    // and every chunk digested before the top level says which regions it
    // holds.
    const auto header =
        TRY(fetch_index_header(index_url, options, connections, output.ceiling, count_index, index_requests));
    // chunk_file is given no offset, so the descriptor is put at the start whatever position the
    // caller left it in.
    if (::lseek(old_fd, 0, SEEK_SET) != 0)
      return fail(os_error("cannot read the old file", errno));
    old = TRY(chunk_file(old_fd, header.params, {}, {}));
    for (const auto& chunk : old) old_chunks.push_back({chunk.offset, chunk.length});
    index = TRY(fetch_index_by_regions(index_url, *regions_url, options, connections, old, header,
                                       count_index, region_bytes, index_requests));
  } else {
    index = TRY(fetch_index(index_url, options, connections, output.ceiling, count_index, &index_requests));
    if (::lseek(old_fd, 0, SEEK_SET) != 0)
      return fail(os_error("cannot read the old file", errno));
    // One bit per possible length: as small whatever lengths the index holds.
    std::vector<bool> lengths(std::size_t{index.params.max_size} + 1, false);
    for (const auto& chunk : index.chunks) lengths[chunk.length] = true;
    old = TRY(chunk_file(old_fd, index.params, {}, [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) {
      old_chunks.push_back({offset, chunk.size()});
      // A chunk whose length no new chunk has cannot match, so its digest is not needed. If the
      // index has lengths 4096 and 9000, an old chunk of 5000 is passed over here, yet it stays in
      // old_chunks for the finer search.
      return chunk.size() < lengths.size() && lengths[chunk.size()];
    }));
  }
  const auto matches = match_chunks(index, old);
  old = {};

  // The chunks the old file lacks, cut finer, against its chunks that no
  // chunk of the new package uses (where a small change's old bytes are).
  std::vector<std::size_t> missing;
  // Offsets in the old file. It is a set because several new chunks may be filled from the same
  // old one.
  std::unordered_set<std::uint64_t> used;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i]) used.insert(*matches[i]);
    else missing.push_back(i);
  }
  // Gives up before any sub-chunk work when not one whole chunk matches. An index without chunks
  // ends here too, as 0 equals 0.
  if (missing.size() == index.chunks.size()) return fail("the old file holds no chunk of the new package");
  std::vector<FineChunk> old_fine;
  std::map<std::size_t, std::vector<FineChunk>> next_fine;
  // Large enough for any old chunk, since the old file was cut with the same parameters.
  std::vector<std::uint8_t> buffer(index.params.max_size);
  for (const auto& chunk : old_chunks) {
    if (missing.empty() || used.contains(chunk.offset)) continue;
    // Tested before a chunk is cut, so the last one let in may take the total somewhat above the
    // bound.
    if (old_fine.size() >= max_fine_records) break;
    TRY(read_at(old_fd, buffer.data(), chunk.length, chunk.offset));
    const auto cut = fine_chunks({buffer.data(), chunk.length}, chunk.offset, index.fine_params);
    old_fine.insert(old_fine.end(), cut.begin(), cut.end());
  }
  // With nothing missing, or no unused old chunk to compare with, the sub-chunk records would
  // serve no purpose and the request is saved.
  if (!old_fine.empty()) {
    next_fine = TRY(fetch_fine_records(index_url, options, connections, index, missing, [&](std::size_t n) {
      fine_bytes += n;
      count_index(n);
    }, &index_requests));
  }
  // Only what the plan is made of is kept from here on.
  missing = {};
  used = {};
  old_chunks = {};
  const Plan plan = make_plan(index, matches, FineView{std::move(next_fine), old_fine});
  // The caller learns the download's size and then the package's before the first byte arrives,
  // and on_size can still stop the run by failing.
  if (output.on_plan) output.on_plan(plan.fetched_bytes);
  if (output.on_size) TRY(output.on_size(index.total_size));
  auto stats = TRY(assemble(package, options, connections, index, plan, old_fd, output.on_bytes, on_network));
  // assemble() counted the package's traffic alone. index_bytes is the total for the indexes and
  // already includes the two figures below it, so adding them together would count bytes twice.
  stats.index_bytes = index_bytes;
  stats.fine_index_bytes = fine_bytes;
  stats.region_index_bytes = region_bytes;
  stats.index_requests = index_requests;
  return stats;
}

}  // namespace quorvel::update::delta
