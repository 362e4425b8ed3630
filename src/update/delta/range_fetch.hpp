#pragma once
// The network side of a differential download: byte ranges of the new
// package fetched with HTTP range requests, each checked chunk by chunk
// against the index as it arrives. Every failure here means "fetch the whole
// package instead"; none is final.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "update/delta/chunk_index.hpp"
#include "update/delta/plan.hpp"
#include "base/error.hpp"
#include "update/http.hpp"
#include "url/url.hpp"

namespace quorvel::update::delta {

using BodyFn = std::function<Result<void>(std::span<const std::uint8_t>)>;

// A Content-Range value "bytes FIRST-LAST/COMPLETE"; nothing for any other
// form (an unsatisfied "*/N", an unknown "/*" length, other units).
struct ContentRange {
  std::uint64_t first = 0, last = 0, complete = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// GET of LENGTH bytes at OFFSET of TARGET, a file of TOTAL bytes, with the
// headers and settings of OPTIONS and a Range header. Succeeds
// only on a 206 answer that says it holds exactly that range of a file of
// that size, unencoded, with a body of exactly LENGTH bytes, each piece of
// which goes to ON_BODY in order as it arrives. A 200 answer (the server
// ignored the range) ends the transfer at its head.
Result<void> fetch_range(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                         std::uint64_t offset, std::uint64_t length, std::uint64_t total, const BodyFn& on_body);

// Checks a run of consecutive chunks of an index as their bytes come: each
// chunk's digest when its last byte arrives.
class ChunkVerifier {
 public:
  ChunkVerifier(const ChunkIndex& index, std::size_t first_chunk, std::size_t chunk_count);
  ~ChunkVerifier();
  ChunkVerifier(const ChunkVerifier&) = delete;
  ChunkVerifier& operator=(const ChunkVerifier&) = delete;

  // Bytes past the last chunk are an error.
  Result<void> feed(std::span<const std::uint8_t> bytes);
  bool complete() const { return next_ == end_; }

 private:
  struct Hash;
  const ChunkIndex& index_;
  std::size_t next_, end_;
  std::uint64_t filled_ = 0;  // bytes of chunk next_ so far
  std::unique_ptr<Hash> hash_;
};

// fetch_range of RANGE of the package INDEX describes. ON_BODY sees every
// byte as it arrives; a chunk that does not match its digest fails the fetch
// right after its last byte (the caller drops what it wrote).
Result<void> fetch_chunks(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                          const ChunkIndex& index, const FetchRange& range, const BodyFn& on_body);

}  // namespace quorvel::update::delta
