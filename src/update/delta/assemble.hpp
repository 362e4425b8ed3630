#pragma once
// A differential download: the new package's chunk index fetched and read,
// the old file chunked with the index's parameters, the sub-chunk records of
// the chunks it lacks fetched and matched against its unused chunks, and the
// new package written in order, each piece copied from the old file when it
// holds it and fetched with a range request otherwise. The bytes go to the caller as they
// are assembled, in order, for it to hash and write; nothing here decides
// trust. Any failure means "download the whole package instead".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "update/delta/chunk_index.hpp"
#include "update/delta/plan.hpp"
#include "update/delta/range_fetch.hpp"
#include "base/error.hpp"
#include "update/http.hpp"
#include "url/url.hpp"

namespace quorvel::update::delta {

struct DeltaStats {
  std::uint64_t index_bytes = 0;    // of the index: its base and the sub-chunk records
  std::uint64_t fine_index_bytes = 0;  // of these, the sub-chunk records
  std::uint64_t region_index_bytes = 0;  // and the region index (its top level)
  std::size_t index_requests = 0;   // range requests to the index
  std::uint64_t fetched_bytes = 0;  // range bodies of the package
  std::uint64_t reused_bytes = 0;   // copied from the old file
  std::size_t requests = 0;         // range requests to the package
};

// The base of the index at TARGET (its header, then its chunk records, each
// with a range request; at most max_index_size bytes). An index of a
// package larger than CEILING is refused at its header. ON_NETWORK counts
// the body bytes; REQUESTS, when given, the requests.
Result<ChunkIndex> fetch_index(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                               std::uint64_t ceiling, const std::function<void(std::size_t)>& on_network,
                               std::size_t* requests = nullptr);

// Requests to the index for sub-chunk records, at most.
inline constexpr std::size_t max_index_requests = 8;

// Sub-chunk records an update reads at most (512 KiB of them, the chunks
// of about 80 MiB at the publisher's sizes): the chunks it lacks beyond them
// are fetched whole. As many sub-chunks of the old file are matched against
// them. Memory for either stays a few MiB whatever the index says.
inline constexpr std::size_t max_fine_records = std::size_t{1} << 16;

// The sub-chunk records of the chunks CHUNKS (in order) of INDEX, the base
// of the index at TARGET, with at most max_index_requests range requests:
// those of the first chunks whose records add up to at most
// max_fine_records (the others are not in the result).
Result<std::map<std::size_t, std::vector<FineChunk>>> fetch_fine_records(
    const url::Url& target, const RequestOptions& options, ConnectionCache& connections, const ChunkIndex& index,
    std::span<const std::size_t> chunks, const std::function<void(std::size_t)>& on_network,
    std::size_t* requests = nullptr);

// Writes the package INDEX describes to ON_BYTES, in order, from OLD_FD (the
// old file, read with pread) and PACKAGE (range requests) as PLAN says.
// ON_NETWORK is told of every body byte received.
Result<DeltaStats> assemble(const url::Url& package, const RequestOptions& options, ConnectionCache& connections,
                            const ChunkIndex& index, const Plan& plan, int old_fd, const BodyFn& on_bytes,
                            const std::function<void(std::size_t)>& on_network);

// Where a differential download's package goes.
struct DeltaOutput {
  BodyFn on_bytes;  // the package, in order
  // Once the index is read, before any range: the package's size (for
  // claiming room). Optional.
  std::function<Result<void>(std::uint64_t)> on_size;
  std::function<void(std::size_t)> on_network;  // every body byte received; optional
  // Once the plan is made, before any range: the body bytes of the ranges it
  // will fetch. Optional.
  std::function<void(std::uint64_t)> on_plan;
  // The largest package taken: an index that states a larger one is refused
  // at its header, before its records are fetched.
  std::uint64_t ceiling = max_indexed_size;
};

// All of it: the index from INDEX_URL, the old file at OLD_FD chunked, the
// sub-chunk records of the chunks it lacks, the plan, the assembly. Fails without fetching any range when the old file
// holds none of the new chunks (a full download is then the cheaper way).
Result<DeltaStats> fetch_differential(const url::Url& package, const url::Url& index_url, const RequestOptions& options,
                                      int old_fd, const DeltaOutput& output);

// The same with the index's top level at REGIONS_URL (region_index.hpp),
// when given: only the chunk records of the regions the old file lacks are
// fetched.
Result<DeltaStats> fetch_differential(const url::Url& package, const url::Url& index_url,
                                      const std::optional<url::Url>& regions_url, const RequestOptions& options,
                                      int old_fd, const DeltaOutput& output);

}  // namespace quorvel::update::delta
