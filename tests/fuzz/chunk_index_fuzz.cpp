// Input: a chunk index as it comes from the network. The reader refuses with
// a message, or gives an index that is consistent and writes back as exactly
// the bytes read.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "update/delta/chunk_index.hpp"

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
  return 0;
}
