#pragma once
// Which bytes of a new package to fetch, given the chunks of the file the
// client already has: every chunk of the new index that the old file holds
// is copied from it, the others are fetched with range requests. Adjacent
// missing chunks make one range, and the number of ranges is bounded by
// fetching the smallest stretches between them too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/chunker.hpp"

namespace quorvel::update::delta {

// A request costs a round trip or two; this many keep that small beside the
// bytes a differential update saves.
inline constexpr std::size_t max_range_requests = 16;

struct FetchRange {
  std::uint64_t offset = 0;  // in the new package
  std::uint64_t length = 0;
  std::size_t first_chunk = 0;  // of the new index
  std::size_t chunk_count = 0;
  friend bool operator==(const FetchRange&, const FetchRange&) = default;
};

struct Plan {
  // For each chunk of the new index: its offset in the old file, or nothing
  // when it is fetched.
  std::vector<std::optional<std::uint64_t>> old_offsets;
  std::vector<FetchRange> fetches;  // in file order; neither overlapping nor adjacent
  std::uint64_t fetched_bytes = 0;
  std::uint64_t reused_bytes = 0;
};

// MAX_REQUESTS is at least 1.
Plan make_plan(const ChunkIndex& next, std::span<const Chunk> old, std::size_t max_requests = max_range_requests);

}  // namespace quorvel::update::delta
