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
#include <vector>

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

// The same for the first LENGTH bytes of a file of a size not known yet
// (which must hold them): gives the size the answer names.
Result<std::uint64_t> fetch_start(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                                  std::uint64_t length, const BodyFn& on_body);

// Checks the chunks of a package as its bytes come, in order from its start:
// each chunk marked in CHECKED has its digest compared when its last byte
// arrives; the others are passed over.
class ChunkVerifier {
 public:
  ChunkVerifier(const ChunkIndex& index, std::vector<bool> checked);
  ~ChunkVerifier();
  ChunkVerifier(const ChunkVerifier&) = delete;
  ChunkVerifier& operator=(const ChunkVerifier&) = delete;

  // Bytes past the package's end are an error.
  Result<void> feed(std::span<const std::uint8_t> bytes);
  bool complete() const { return next_ == index_.chunks.size(); }

 private:
  struct Hash;
  const ChunkIndex& index_;
  std::vector<bool> checked_;
  std::size_t next_ = 0;
  std::uint64_t filled_ = 0;  // bytes of chunk next_ so far
  std::unique_ptr<Hash> hash_;
};

}  // namespace quorvel::update::delta
