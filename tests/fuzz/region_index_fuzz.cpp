// Input: a region index as it comes from the network, beside a fixed chunk
// index it claims to describe. The reader refuses with a message, or gives
// regions that cover the package and the chunk index exactly; a region whose
// chunk records read is made of exactly those chunks, and when every region
// reads the file is exactly what the writer writes.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/region_index.hpp"

using namespace quorvel::update::delta;

namespace {

struct Fixed {
  ChunkIndex index;
  std::vector<std::uint8_t> chunks;
  IndexHeader header;
  Fixed() {
    std::vector<std::uint8_t> package(2u << 20);
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : package) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    index = index_bytes(package);
    chunks = write_index(index);
    header = *read_index_header(chunks);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixed fixed;
  const std::span<const std::uint8_t> bytes(data, size);
  auto header = read_region_header(bytes, fixed.header);
  if (!header) {
    if (header.error().message.empty()) std::abort();
    return 0;
  }
  if (header->file_size != region_header_size + std::uint64_t{header->region_count} * region_record_size) std::abort();
  auto regions = read_regions(*header, fixed.header, bytes);
  if (!regions) {
    if (regions.error().message.empty()) std::abort();
    return 0;
  }
  std::uint64_t offset = 0, chunk = 0, fine = 0;
  bool all = true;
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < regions->size(); ++i) {
    const Region& r = (*regions)[i];
    if (r.offset != offset || r.first_chunk != chunk || r.first_fine != fine || r.chunk_count == 0 ||
        r.chunk_count > header->params.max_chunks)
      std::abort();
    offset += r.length, chunk += r.chunk_count, fine += r.fine_count;
    const auto records = std::span<const std::uint8_t>(fixed.chunks)
                             .subspan(index_header_size + std::size_t{r.first_chunk} * index_record_size,
                                      std::size_t{r.chunk_count} * index_record_size);
    auto read = read_region_chunks(*header, fixed.header, r, i + 1 == regions->size(), records, counts);
    if (!read) {
      if (read.error().message.empty()) std::abort();
      all = false;
      continue;
    }
    // Where a region starts is only known once those before it are read
    // (or matched against the old file, which has their true lengths).
    const std::uint64_t start = fixed.index.chunks[r.first_chunk].offset;
    for (std::size_t j = 0; j < read->size(); ++j) {
      const Chunk& c = fixed.index.chunks[r.first_chunk + j];
      if ((*read)[j].offset - r.offset != c.offset - start || (*read)[j].length != c.length ||
          (*read)[j].digest != c.digest)
        std::abort();
    }
  }
  if (offset != fixed.header.total_size || chunk != fixed.header.chunk_count || fine != fixed.header.fine_count)
    std::abort();
  if (all && header->params == default_region_params) {
    const auto again = write_regions(fixed.index);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
