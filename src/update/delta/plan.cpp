/*
 * Works out how to build a new file from stretches of an old one plus a limited number of fetched
 * byte ranges. match_chunks finds whole chunks the old file has; make_plan turns those matches,
 * and sub-chunk matches where available, into pieces in file order, then passes the missing
 * stretches to coalesce. Since merging ranges also fetches bytes that could have been copied,
 * make_plan goes over the pieces a second time to bring them in line with the final ranges.
 */
#include "update/delta/plan.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace quorvel::update::delta {
namespace {

// Only the first sizeof(std::size_t) bytes choose the bucket; the map still compares whole
// digests, so a shared prefix costs time, not correctness.
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are already uniform
    return h;
  }
};

// A sub-chunk's length and digest in one number (lengths fit in 16 bits).
std::uint64_t fine_key(const FineChunk& fine) {
  // The length fills bits 0 to 15 and the 6 digest bytes bits 16 to 63, so equal keys mean equal
  // length and digest. Length 1024 with a first digest byte of 0xAB gives 0xAB0400 in the low 24
  // bits.
  std::uint64_t key = fine.length;
  for (std::size_t i = 0; i < fine_digest_size; ++i) key |= std::uint64_t{fine.digest[i]} << (16 + 8 * i);
  return key;
}

// Appends a piece, joining it to the last one where both are fetched or both
// copy one stretch of the old file.
void add_piece(std::vector<Piece>& pieces, const Piece& piece) {
  // Joining only extends the length, so pieces must arrive in file order without holes. A copy
  // from old offset 100 of 50 bytes absorbs one from 150, but not one from 160.
  if (!pieces.empty()) {
    Piece& last = pieces.back();
    const bool fetched = !last.old_offset && !piece.old_offset;
    const bool contiguous =
        last.old_offset && piece.old_offset && *last.old_offset + last.length == *piece.old_offset;
    if (fetched || contiguous) {
      last.length += piece.length;
      return;
    }
  }
  pieces.push_back(piece);
}

}  // namespace

// Ranges must be sorted and must not overlap, or the unsigned gap sizes wrap. Ranges at 0 (10
// bytes), 12 (5) and 100 (5) with max_requests 2 and gap 0 become 0 (17) and 100 (5).
std::vector<FetchRange> coalesce(std::vector<FetchRange> ranges, std::size_t max_requests, std::uint64_t gap) {
  max_requests = std::max<std::size_t>(max_requests, 1);
  if (ranges.size() < 2) return ranges;
  std::vector<std::size_t> gaps(ranges.size() - 1);  // gap g lies after range g
  std::iota(gaps.begin(), gaps.end(), std::size_t{0});
  const auto gap_size = [&](std::size_t g) { return ranges[g + 1].offset - (ranges[g].offset + ranges[g].length); };
  // The index breaks ties, so equal gaps are closed in file order and the result is deterministic.
  std::ranges::sort(gaps, [&](std::size_t a, std::size_t b) { return std::pair(gap_size(a), a) < std::pair(gap_size(b), b); });
  std::vector<bool> closed(gaps.size(), false);
  const std::size_t must = ranges.size() > max_requests ? ranges.size() - max_requests : 0;
  // Each closed gap saves one request. Gaps come smallest first, so the loop can stop at the first
  // that is neither forced by the limit nor within the tolerated size.
  for (std::size_t k = 0; k < gaps.size() && (k < must || gap_size(gaps[k]) <= gap); ++k) closed[gaps[k]] = true;

  std::vector<FetchRange> merged;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    if (r > 0 && closed[r - 1]) {
      merged.back().length = ranges[r].offset + ranges[r].length - merged.back().offset;
    } else {
      merged.push_back(ranges[r]);
    }
  }
  return merged;
}

std::vector<std::optional<std::uint64_t>> match_chunks(const ChunkIndex& next, std::span<const Chunk> old) {
  std::unordered_map<Digest, const Chunk*, DigestHash> have;
  have.reserve(old.size());
  // For duplicate digests the first old chunk wins. The map points into old, which outlives it.
  for (const auto& chunk : old) have.try_emplace(chunk.digest, &chunk);
  std::vector<std::optional<std::uint64_t>> matches(next.chunks.size());
  for (std::size_t i = 0; i < next.chunks.size(); ++i) {
    const Chunk& chunk = next.chunks[i];
    if (auto it = have.find(chunk.digest); it != have.end() && it->second->length == chunk.length)
      matches[i] = it->second->offset;
  }
  return matches;
}

Plan make_plan(const ChunkIndex& next, std::span<const std::optional<std::uint64_t>> matches, const FineView& fine,
               std::size_t max_requests, std::uint64_t gap) {
  std::unordered_map<std::uint64_t, std::uint64_t> old_fine;  // key -> offset in the old file
  old_fine.reserve(fine.old.size());
  for (const auto& sub : fine.old) old_fine.try_emplace(fine_key(sub), sub.offset);

  Plan plan;
  plan.checked.assign(next.chunks.size(), false);
  for (std::size_t i = 0; i < next.chunks.size(); ++i) {
    const Chunk& chunk = next.chunks[i];
    if (i < matches.size() && matches[i]) {
      add_piece(plan.pieces, {chunk.offset, chunk.length, matches[i]});
      continue;
    }
    // Anything not copied as a whole chunk is marked, including chunks pieced together from
    // sub-chunks matched by their short digests.
    plan.checked[i] = true;
    const auto subs = fine.next.find(i);
    if (subs == fine.next.end()) {
      add_piece(plan.pieces, {chunk.offset, chunk.length, std::nullopt});
      continue;
    }
    for (const auto& sub : subs->second) {
      const auto have = old_fine.find(fine_key(sub));
      add_piece(plan.pieces, {sub.offset, sub.length,
                              have == old_fine.end() ? std::nullopt : std::optional<std::uint64_t>(have->second)});
    }
  }

  std::vector<FetchRange> ranges;
  for (const auto& piece : plan.pieces)
    if (!piece.old_offset) ranges.push_back({piece.offset, piece.length});
  plan.fetches = coalesce(std::move(ranges), max_requests, gap);

  // What the merged ranges cover is fetched; the chunks they touch are
  // checked.
  std::vector<Piece> pieces;
  std::size_t r = 0;
  // Range edges coincide with the edges of fetched pieces, so a piece lies wholly inside a range
  // or wholly outside, and testing its offset is enough. A copied piece in a closed gap becomes a
  // fetched one here.
  for (const auto& piece : plan.pieces) {
    while (r < plan.fetches.size() && plan.fetches[r].offset + plan.fetches[r].length <= piece.offset) ++r;
    const bool inside = r < plan.fetches.size() && plan.fetches[r].offset <= piece.offset;
    add_piece(pieces, inside ? Piece{piece.offset, piece.length, std::nullopt} : piece);
  }
  plan.pieces = std::move(pieces);
  std::size_t c = 0;
  for (const auto& range : plan.fetches) {
    plan.fetched_bytes += range.length;
    while (next.chunks[c].offset + next.chunks[c].length <= range.offset) ++c;
    // The scan uses its own k because the next range may begin in the same chunk, so c must not
    // move past it.
    for (std::size_t k = c; k < next.chunks.size() && next.chunks[k].offset < range.offset + range.length; ++k)
      plan.checked[k] = true;
  }
  // Closed gaps count as fetched, even where the old file had those bytes.
  plan.reused_bytes = next.total_size - plan.fetched_bytes;
  return plan;
}

// Works on whole chunks only: without sub-chunks each unmatched chunk is fetched entirely, and
// with gap 0 separated ranges merge only when max_requests forces it.
Plan make_plan(const ChunkIndex& next, std::span<const Chunk> old, std::size_t max_requests) {
  const auto matches = match_chunks(next, old);
  return make_plan(next, matches, {}, max_requests, 0);
}

}  // namespace quorvel::update::delta
