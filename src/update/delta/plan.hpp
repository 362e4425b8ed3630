#pragma once
// Which bytes of a new package to fetch, given what the client already has.
// First by chunks: every chunk of the new index that the old file holds is
// copied from it. Then, for the chunks it lacks whose sub-chunk records are
// known, by sub-chunks: each one the old file's unused chunks hold is copied
// too. The rest is fetched with range requests: adjacent pieces make one
// range, and the number of ranges is bounded by fetching the smallest
// stretches between them too.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"

namespace quorvel::update::delta {

// A request costs a round trip or two; this many keep that small beside the
// bytes a differential update saves.
inline constexpr std::size_t max_range_requests = 16;
// A stretch between two ranges this short is fetched with them: the headers
// of another request cost about as much.
inline constexpr std::uint64_t small_gap = 1024;

struct FetchRange {
  std::uint64_t offset = 0;  // in the file fetched from
  std::uint64_t length = 0;
  friend bool operator==(const FetchRange&, const FetchRange&) = default;
};

// RANGES (in order, neither overlapping nor adjacent, non-empty) merged
// wherever the stretch between two is at most GAP long, and then across the
// smallest stretches (the earlier on a tie) until at most MAX_REQUESTS (at
// least 1) are left.
std::vector<FetchRange> coalesce(std::vector<FetchRange> ranges, std::size_t max_requests, std::uint64_t gap);

// For each chunk of NEXT: its offset in the old file, whose chunks OLD are
// (only those digested), or nothing when the old file lacks it.
std::vector<std::optional<std::uint64_t>> match_chunks(const ChunkIndex& next, std::span<const Chunk> old);

// A stretch of the new package, copied from the old file or fetched.
struct Piece {
  std::uint64_t offset = 0;  // in the new package
  std::uint64_t length = 0;
  std::optional<std::uint64_t> old_offset;  // nothing: fetched
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Plan {
  std::vector<Piece> pieces;         // in order, covering the new package
  std::vector<FetchRange> fetches;   // in order; each covers fetched pieces exactly
  // For each chunk: whether it is assembled from anything but its whole copy
  // in the old file, so that its digest is checked as it is written.
  std::vector<bool> checked;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t reused_bytes = 0;
};

// The sub-chunks of some chunks of the new index (by chunk number), and
// those of the old file's chunks that no chunk of the new one uses.
struct FineView {
  std::map<std::size_t, std::vector<FineChunk>> next;
  std::span<const FineChunk> old;
};

// MATCHES from match_chunks. MAX_REQUESTS is at least 1.
Plan make_plan(const ChunkIndex& next, std::span<const std::optional<std::uint64_t>> matches, const FineView& fine = {},
               std::size_t max_requests = max_range_requests, std::uint64_t gap = small_gap);

// By chunks alone.
Plan make_plan(const ChunkIndex& next, std::span<const Chunk> old, std::size_t max_requests = max_range_requests);

}  // namespace quorvel::update::delta
