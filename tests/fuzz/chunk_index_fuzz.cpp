// Input: a chunk index as it comes from the network. The reader refuses with
// a message, or gives an index that is consistent and writes back as exactly
// the bytes read; a plan against an old file holding some of its chunks
// covers the package exactly, within the request bound.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/plan.hpp"

using namespace quorvel::update::delta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto index = read_index(bytes);
  if (!index) {
    if (index.error().message.empty()) std::abort();
    return 0;
  }
  if (!check_params(index->params)) std::abort();
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const auto& chunk = index->chunks[i];
    if (chunk.offset != offset || chunk.length == 0 || chunk.length > index->params.max_size) std::abort();
    if (i + 1 < index->chunks.size() && chunk.length < index->params.min_size) std::abort();
    offset += chunk.length;
  }
  if (offset != index->total_size || offset == 0 || offset > max_indexed_size) std::abort();
  const auto again = write_index(*index);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();

  // The old file: every chunk whose digest starts with an even byte.
  std::vector<Chunk> old;
  for (const auto& chunk : index->chunks)
    if (chunk.digest[0] % 2 == 0) old.push_back(chunk);
  const std::size_t bound = 1 + data[size - 1] % 8;
  const Plan plan = make_plan(*index, old, bound);
  if (plan.fetches.size() > bound || plan.fetched_bytes + plan.reused_bytes != index->total_size) std::abort();
  std::uint64_t fetched = 0, end = 0;
  for (const auto& range : plan.fetches) {
    if (range.chunk_count == 0 || range.first_chunk + range.chunk_count > index->chunks.size()) std::abort();
    if (range.offset != index->chunks[range.first_chunk].offset || (end > 0 && range.offset <= end)) std::abort();
    end = range.offset + range.length;
    fetched += range.length;
    for (std::size_t i = range.first_chunk; i < range.first_chunk + range.chunk_count; ++i)
      if (plan.old_offsets[i]) std::abort();
  }
  if (fetched != plan.fetched_bytes) std::abort();
  return 0;
}
