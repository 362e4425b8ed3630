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

// Joins PIECE to LAST where both are fetched or both copy one stretch of the
// old file.
bool join(Piece& last, const Piece& piece) {
  const bool fetched = !last.old_offset && !piece.old_offset;
  const bool contiguous = last.old_offset && piece.old_offset && *last.old_offset + last.length == *piece.old_offset;
  if (fetched || contiguous) last.length += piece.length;
  return fetched || contiguous;
}

void add_piece(std::vector<Piece>& pieces, const Piece& piece) {
  if (pieces.empty() || !join(pieces.back(), piece)) pieces.push_back(piece);
}

}  // namespace

std::vector<FetchRange> coalesce(std::vector<FetchRange> ranges, std::size_t max_requests, std::uint64_t gap) {
  max_requests = std::max<std::size_t>(max_requests, 1);
  if (ranges.size() < 2) return ranges;
  std::vector<std::uint32_t> gaps(ranges.size() - 1);  // gap g lies after range g
  std::iota(gaps.begin(), gaps.end(), std::uint32_t{0});
  const auto gap_size = [&](std::size_t g) { return ranges[g + 1].offset - (ranges[g].offset + ranges[g].length); };
  std::ranges::sort(gaps, [&](std::uint32_t a, std::uint32_t b) { return std::pair(gap_size(a), a) < std::pair(gap_size(b), b); });
  std::vector<bool> closed(gaps.size(), false);
  const std::size_t must = ranges.size() > max_requests ? ranges.size() - max_requests : 0;
  for (std::size_t k = 0; k < gaps.size() && (k < must || gap_size(gaps[k]) <= gap); ++k) closed[gaps[k]] = true;

  gaps = {};
  // Merged in place: never more ranges than were read.
  std::size_t kept = 1;
  for (std::size_t r = 1; r < ranges.size(); ++r) {
    if (closed[r - 1]) {
      ranges[kept - 1].length = ranges[r].offset + ranges[r].length - ranges[kept - 1].offset;
    } else {
      ranges[kept++] = ranges[r];
    }
  }
  ranges.resize(kept);
  ranges.shrink_to_fit();
  return ranges;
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
  // Key and offset in the old file, by key and then offset, so that the
  // first of a key is the first in the file: a sorted array is a third of a
  // hash table's size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> old_fine;
  old_fine.reserve(fine.old.size());
  for (const auto& sub : fine.old) old_fine.emplace_back(fine_key(sub), sub.offset);
  std::ranges::sort(old_fine);
  const auto old_fine_at = [&](const FineChunk& sub) -> std::optional<std::uint64_t> {
    const auto key = fine_key(sub);
    const auto it = std::ranges::lower_bound(old_fine, key, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    if (it == old_fine.end() || it->first != key) return std::nullopt;
    return it->second;
  };

  Plan plan;
  plan.checked.assign(next.chunks.size(), false);
  // Every piece, in order, before joining.
  const auto each_piece = [&](const auto& take) {
    for (std::size_t i = 0; i < next.chunks.size(); ++i) {
      const Chunk& chunk = next.chunks[i];
      if (i < matches.size() && matches[i]) {
        take(Piece{chunk.offset, chunk.length, matches[i]});
        continue;
      }
      const auto subs = fine.next.find(i);
      if (subs == fine.next.end()) {
        take(Piece{chunk.offset, chunk.length, std::nullopt});
        continue;
      }
      for (const auto& sub : subs->second) take(Piece{sub.offset, sub.length, old_fine_at(sub)});
    }
  };
  // Counted first, so that the plan of an index of many chunks is allocated
  // once, at its size, and not held twice while it grows.
  std::size_t count = 0, fetched = 0;
  std::optional<Piece> last;
  each_piece([&](const Piece& piece) {
    if (last && join(*last, piece)) return;
    last = piece;
    ++count;
    fetched += !piece.old_offset;
  });
  plan.pieces.reserve(count);
  each_piece([&](const Piece& piece) { add_piece(plan.pieces, piece); });
  old_fine = {};
  for (std::size_t i = 0; i < next.chunks.size(); ++i) plan.checked[i] = !(i < matches.size() && matches[i]);

  std::vector<FetchRange> ranges;
  ranges.reserve(fetched);
  for (const auto& piece : plan.pieces)
    if (!piece.old_offset) ranges.push_back({piece.offset, piece.length});
  plan.fetches = coalesce(std::move(ranges), max_requests, gap);

  // What the merged ranges cover is fetched; the chunks they touch are
  // checked. The pieces are joined in place: never more than were read.
  std::size_t r = 0, kept = 0;
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    Piece piece = plan.pieces[k];
    while (r < plan.fetches.size() && plan.fetches[r].offset + plan.fetches[r].length <= piece.offset) ++r;
    if (r < plan.fetches.size() && plan.fetches[r].offset <= piece.offset) piece.old_offset.reset();
    if (kept == 0 || !join(plan.pieces[kept - 1], piece)) plan.pieces[kept++] = piece;
  }
  plan.pieces.resize(kept);
  plan.pieces.shrink_to_fit();
  std::size_t c = 0;
  for (const auto& range : plan.fetches) {
    plan.fetched_bytes += range.length;
    while (next.chunks[c].offset + next.chunks[c].length <= range.offset) ++c;
    for (std::size_t k = c; k < next.chunks.size() && next.chunks[k].offset < range.offset + range.length; ++k)
      plan.checked[k] = true;
  }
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
