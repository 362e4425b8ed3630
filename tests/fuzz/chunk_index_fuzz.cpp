// Input: a chunk index as it comes from the network. The reader refuses with
// a message, or gives an index that is consistent and writes back as exactly
// the bytes read; a plan against an old file holding some of its chunks and
// sub-chunks covers the package exactly, within the request bound.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/plan.hpp"

using namespace quorvel::update::delta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // As a client reads it: the header, then the base.
  if (auto header = read_index_header(bytes); header && header->base_size <= size) {
    auto base = read_index(bytes.first(header->base_size));
    if (!base && base.error().message.empty()) std::abort();
  }
  auto index = read_whole_index(bytes);
  if (!index) {
    if (index.error().message.empty()) std::abort();
    return 0;
  }
  if (!check_params(index->params) || !check_fine_params(index->params, index->fine_params)) std::abort();
  if (index->fine_first.size() != index->chunks.size() + 1 || index->fine_first.back() != index->fine.size()) std::abort();
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const auto& chunk = index->chunks[i];
    if (chunk.offset != offset || chunk.length == 0 || chunk.length > index->params.max_size) std::abort();
    if (i + 1 < index->chunks.size() && chunk.length < index->params.min_size) std::abort();
    const std::uint32_t first = index->fine_first[i], end = index->fine_first[i + 1];
    if (end <= first || end - first > max_fine_per_chunk) std::abort();
    for (std::uint32_t k = first; k < end; ++k) {
      const auto& fine = index->fine[k];
      if (fine.offset != offset || fine.length == 0 || fine.length > index->fine_params.max_size) std::abort();
      if (k + 1 < end && fine.length < index->fine_params.min_size) std::abort();
      offset += fine.length;
    }
    if (offset != chunk.offset + chunk.length) std::abort();
  }
  if (offset != index->total_size || offset == 0 || offset > max_indexed_size) std::abort();
  const auto again = write_index(*index);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();

  // The old file: every chunk whose digest starts with an even byte, and
  // every sub-chunk whose digest starts with a byte divisible by 3 (as if at
  // another place); the sub-chunk records of every other missing chunk.
  std::vector<Chunk> old;
  for (const auto& chunk : index->chunks)
    if (chunk.digest[0] % 2 == 0) old.push_back(chunk);
  std::vector<FineChunk> old_fine;
  for (const auto& fine : index->fine)
    if (fine.digest[0] % 3 == 0) old_fine.push_back({fine.offset + 7, fine.length, fine.digest});
  const auto matches = match_chunks(*index, old);
  FineView view;
  view.old = old_fine;
  bool take = true;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i]) continue;
    if (take)
      view.next[i].assign(index->fine.begin() + index->fine_first[i], index->fine.begin() + index->fine_first[i + 1]);
    take = !take;
  }
  const std::size_t bound = 1 + data[size - 1] % 8;
  const Plan plan = make_plan(*index, matches, view, bound, data[size - 2] % 64);
  if (plan.fetches.size() > bound || plan.fetched_bytes + plan.reused_bytes != index->total_size) std::abort();
  if (plan.checked.size() != index->chunks.size()) std::abort();
  std::uint64_t fetched = 0, end = 0;
  for (const auto& range : plan.fetches) {
    if (range.length == 0 || (end > 0 && range.offset <= end) || range.offset + range.length > index->total_size) std::abort();
    end = range.offset + range.length;
    fetched += range.length;
  }
  if (fetched != plan.fetched_bytes) std::abort();
  // The pieces cover the package in order; the fetched ones are exactly the
  // ranges; a chunk is unchecked only when it is one copy of its old match.
  std::uint64_t at = 0, in_ranges = 0;
  std::size_t r = 0;
  for (const auto& piece : plan.pieces) {
    if (piece.offset != at || piece.length == 0) std::abort();
    at += piece.length;
    while (r < plan.fetches.size() && plan.fetches[r].offset + plan.fetches[r].length <= piece.offset) ++r;
    const bool inside = r < plan.fetches.size() && plan.fetches[r].offset <= piece.offset &&
                        piece.offset + piece.length <= plan.fetches[r].offset + plan.fetches[r].length;
    if (inside == piece.old_offset.has_value()) std::abort();
    if (inside) in_ranges += piece.length;
  }
  if (at != index->total_size || in_ranges != fetched) std::abort();
  for (std::size_t i = 0; i < index->chunks.size(); ++i)
    if (!plan.checked[i] && !matches[i]) std::abort();
  return 0;
}
