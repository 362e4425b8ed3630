#include "update/delta/assemble.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel::update::delta {
namespace {

Result<void> read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("reading the old file failed: ") + std::strerror(errno));
    if (got == 0) return fail("the old file is shorter than when it was chunked");
    into += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Result<ChunkIndex> fetch_index(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                               const std::function<void(std::size_t)>& on_network) {
  std::vector<std::uint8_t> body;
  std::optional<Error> refused;
  ResponseHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = Error{"the chunk index request failed with status: " + std::to_string(head.status) + " " +
                      std::string(reason_phrase(head.status))};
      return false;
    }
    if (auto length = head.content_length(); length && *length > max_index_size) {
      refused = Error{"unusable chunk index: larger than " + std::to_string(max_index_size >> 20) + " MiB"};
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    if (on_network) on_network(piece.size());
    if (piece.size() > max_index_size - body.size())
      return fail("unusable chunk index: larger than " + std::to_string(max_index_size >> 20) + " MiB");
    body.insert(body.end(), piece.begin(), piece.end());
    // Something else under the index's name ends at its first bytes.
    if (body.size() >= index_magic.size() && !std::equal(index_magic.begin(), index_magic.end(), body.begin()))
      return fail("unusable chunk index: not a chunk index");
    return {};
  };
  auto response = get(target, options, handlers, connections);
  if (refused) return fail(std::move(*refused));
  TRY(std::move(response));
  return read_index(body);
}

Result<DeltaStats> assemble(const url::Url& package, const RequestOptions& options, ConnectionCache& connections,
                            const ChunkIndex& index, const Plan& plan, int old_fd, const BodyFn& on_bytes,
                            const std::function<void(std::size_t)>& on_network) {
  DeltaStats stats;
  std::vector<std::uint8_t> buffer(index.params.max_size);
  std::size_t next_fetch = 0;
  for (std::size_t i = 0; i < index.chunks.size();) {
    if (next_fetch < plan.fetches.size() && plan.fetches[next_fetch].first_chunk == i) {
      const FetchRange& range = plan.fetches[next_fetch++];
      TRY(fetch_chunks(package, options, connections, index, range, [&](std::span<const std::uint8_t> piece) {
        if (on_network) on_network(piece.size());
        return on_bytes(piece);
      }));
      stats.fetched_bytes += range.length;
      ++stats.requests;
      i += range.chunk_count;
      continue;
    }
    const Chunk& chunk = index.chunks[i];
    if (!plan.old_offsets[i]) return fail("the plan has no source for chunk " + std::to_string(i));
    TRY(read_at(old_fd, buffer.data(), chunk.length, *plan.old_offsets[i]));
    TRY(on_bytes({buffer.data(), chunk.length}));
    stats.reused_bytes += chunk.length;
    ++i;
  }
  return stats;
}

Result<DeltaStats> fetch_differential(const url::Url& package, const url::Url& index_url, const RequestOptions& options,
                                      int old_fd, const DeltaOutput& output) {
  const auto& on_network = output.on_network;
  ConnectionCache connections;
  std::uint64_t index_bytes = 0;
  const auto index = TRY(fetch_index(index_url, options, connections, [&](std::size_t n) {
    index_bytes += n;
    if (on_network) on_network(n);
  }));
  if (::lseek(old_fd, 0, SEEK_SET) != 0) return fail(std::string("cannot read the old file: ") + std::strerror(errno));
  std::unordered_set<std::uint32_t> lengths;
  for (const auto& chunk : index.chunks) lengths.insert(chunk.length);
  const auto old = TRY(chunk_file(old_fd, index.params, {}, [&](std::uint32_t length) { return lengths.contains(length); }));
  const Plan plan = make_plan(index, old);
  if (plan.reused_bytes == 0) return fail("the old file holds no chunk of the new package");
  if (output.on_size) TRY(output.on_size(index.total_size));
  auto stats = TRY(assemble(package, options, connections, index, plan, old_fd, output.on_bytes, on_network));
  stats.index_bytes = index_bytes;
  return stats;
}

}  // namespace quorvel::update::delta
