#include "update/delta/plan.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace quorvel::update::delta {
namespace {

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are already uniform
    return h;
  }
};

}  // namespace

Plan make_plan(const ChunkIndex& next, std::span<const Chunk> old, std::size_t max_requests) {
  max_requests = std::max<std::size_t>(max_requests, 1);
  std::unordered_map<Digest, const Chunk*, DigestHash> have;
  have.reserve(old.size());
  for (const auto& chunk : old) have.try_emplace(chunk.digest, &chunk);

  Plan plan;
  plan.old_offsets.resize(next.chunks.size());
  for (std::size_t i = 0; i < next.chunks.size(); ++i) {
    const Chunk& chunk = next.chunks[i];
    if (auto it = have.find(chunk.digest); it != have.end() && it->second->length == chunk.length) {
      plan.old_offsets[i] = it->second->offset;
      continue;
    }
    if (!plan.fetches.empty()) {
      FetchRange& last = plan.fetches.back();
      if (last.first_chunk + last.chunk_count == i) {
        last.length += chunk.length;
        ++last.chunk_count;
        continue;
      }
    }
    plan.fetches.push_back({chunk.offset, chunk.length, i, 1});
  }

  if (plan.fetches.size() > max_requests) {
    // Close the smallest gaps between neighbouring ranges (the earlier one
    // on a tie) until few enough ranges are left.
    std::vector<std::size_t> gaps(plan.fetches.size() - 1);  // gap g lies after range g
    std::iota(gaps.begin(), gaps.end(), std::size_t{0});
    const auto gap_size = [&](std::size_t g) {
      return plan.fetches[g + 1].offset - (plan.fetches[g].offset + plan.fetches[g].length);
    };
    std::ranges::sort(gaps, [&](std::size_t a, std::size_t b) {
      return std::pair(gap_size(a), a) < std::pair(gap_size(b), b);
    });
    std::vector<bool> closed(gaps.size(), false);
    for (std::size_t k = 0; k < plan.fetches.size() - max_requests; ++k) closed[gaps[k]] = true;

    std::vector<FetchRange> merged;
    for (std::size_t r = 0; r < plan.fetches.size(); ++r) {
      const FetchRange& range = plan.fetches[r];
      if (r > 0 && closed[r - 1]) {
        FetchRange& into = merged.back();
        for (std::size_t i = into.first_chunk + into.chunk_count; i < range.first_chunk; ++i) plan.old_offsets[i].reset();
        into.length = range.offset + range.length - into.offset;
        into.chunk_count = range.first_chunk + range.chunk_count - into.first_chunk;
      } else {
        merged.push_back(range);
      }
    }
    plan.fetches = std::move(merged);
  }

  for (const auto& range : plan.fetches) plan.fetched_bytes += range.length;
  plan.reused_bytes = next.total_size - plan.fetched_bytes;
  return plan;
}

}  // namespace quorvel::update::delta
