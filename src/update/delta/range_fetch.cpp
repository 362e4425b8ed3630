/*
 * Fetches one stretch of a file with an HTTP range request, and checks package chunks as their
 * bytes pass through. fetch_range and fetch_start both end in fetch_range_of, which vets the
 * response head before any body byte reaches the caller and counts the bytes to the end.
 * ChunkVerifier makes no requests: it has to be fed the package's bytes in order from the start,
 * including those that were not fetched.
 */
#include "update/delta/range_fetch.hpp"

#include <charconv>
#include <string>

#include <sodium.h>

namespace quorvel::update::delta {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  // An unsigned 64-bit value has at most 20 decimal digits. from_chars refuses signs and overflow,
  // and the end check refuses trailing text, as in "12x".
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string range_text(std::uint64_t offset, std::uint64_t length) {
  // HTTP names the last byte itself, so offset 100 and length 50 give "100-149". LENGTH must be at
  // least 1.
  return std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  auto complete = number(value.substr(slash + 1));
  // The last position is inclusive and so must lie below the complete size: "0-499/500" passes,
  // "0-500/500" does not.
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

namespace {

// TOTAL nothing: any file that holds the range, whose size is given.
Result<std::uint64_t> fetch_range_of(const url::Url& target, const RequestOptions& options,
                                     ConnectionCache& connections, std::uint64_t offset, std::uint64_t length,
                                     std::optional<std::uint64_t> total, const BodyFn& on_body) {
  // Comparing LENGTH with what is left after OFFSET avoids the sum of the two, which could
  // overflow.
  if (length == 0 || (total && (offset > *total || length > *total - offset))) return fail("range outside the package");
  RequestOptions request = options;
  request.headers.emplace_back("Range", "bytes=" + range_text(offset, length));

  const std::string asked = "range " + range_text(offset, length) + " of " + redacted(target);
  // A transfer that on_head ends counts as a success in get, so the reason is kept here and has to
  // be looked at before the response.
  std::optional<Error> refused;
  std::uint64_t received = 0, complete = 0;
  ResponseHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status != 206) {
      refused = Error{head.status >= 200 && head.status <= 299
                          ? "the server ignored the request for " + asked + " (status " + std::to_string(head.status) + ")"
                          : "the request for " + asked + " failed with status: " + std::to_string(head.status) + " " +
                                std::string(reason_phrase(head.status))};
      return false;
    }
    const auto content_range = head.header("content-range");
    const auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
    if (!range || range->first != offset || range->last != offset + length - 1 ||
        (total && range->complete != *total)) {
      refused = Error{"the server answered the request for " + asked +
                      (total ? " of " + std::to_string(*total) + " bytes" : std::string()) + " with another range (" +
                      std::string(content_range.value_or("no Content-Range")) + ")"};
      return false;
    }
    complete = range->complete;
    // The range would count encoded bytes, which are of no use as a stretch of the package itself.
    if (auto encoding = head.header("content-encoding"); encoding && *encoding != "identity") {
      refused = Error{"the server encoded " + asked + " (" + std::string(*encoding) + ")"};
      return false;
    }
    // A header that is present but unreadable gives no value, which differs from LENGTH and is
    // refused too. Without the header, the count of received bytes decides.
    if (auto declared = head.content_length(); head.header("content-length") && declared != length) {
      refused = Error{"the server declared another length for " + asked};
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    // received never passes LENGTH, so the subtraction cannot wrap; the excess is refused before
    // on_body sees any of the piece.
    if (piece.size() > length - received) return fail("the server sent more than " + asked);
    received += piece.size();
    return on_body(piece);
  };

  auto response = get(target, request, handlers, connections);
  if (refused) return fail(std::move(*refused));
  TRY(std::move(response));
  if (received != length)
    return fail("the server sent " + std::to_string(received) + " bytes of " + asked);
  return complete;
}

}  // namespace

Result<void> fetch_range(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                         std::uint64_t offset, std::uint64_t length, std::uint64_t total, const BodyFn& on_body) {
  // The returned size is dropped: the head was accepted only if it equals TOTAL.
  TRY(fetch_range_of(target, options, connections, offset, length, total, on_body));
  return {};
}

Result<std::uint64_t> fetch_start(const url::Url& target, const RequestOptions& options, ConnectionCache& connections,
                                  std::uint64_t length, const BodyFn& on_body) {
  return fetch_range_of(target, options, connections, 0, length, std::nullopt, on_body);
}

struct ChunkVerifier::Hash {
  crypto_generichash_state state{};
};

// The index is held by reference and must outlive the verifier.
ChunkVerifier::ChunkVerifier(const ChunkIndex& index, std::vector<bool> checked)
    : index_(index), checked_(std::move(checked)), hash_(std::make_unique<Hash>()) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // Chunks without a flag of their own are passed over; surplus flags are dropped.
  checked_.resize(index_.chunks.size(), false);
  crypto_generichash_init(&hash_->state, nullptr, 0, digest_size);
}

ChunkVerifier::~ChunkVerifier() = default;

// Pieces need not line up with chunks. With chunks of 4 and 6 bytes, a piece of 7 completes the
// first and leaves filled_ at 3 in the second.
Result<void> ChunkVerifier::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Tested before the chunk is looked up, as next_ is then one past the last.
    if (complete()) return fail("more bytes than the chunks hold");
    const Chunk& chunk = index_.chunks[next_];
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunk.length - filled_));
    if (checked_[next_]) crypto_generichash_update(&hash_->state, bytes.data(), take);
    filled_ += take;
    bytes = bytes.subspan(take);
    if (filled_ < chunk.length) break;
    if (checked_[next_]) {
      Digest digest{};
      crypto_generichash_final(&hash_->state, digest.data(), digest.size());
      if (digest != chunk.digest)
        return fail("chunk " + std::to_string(next_) + " of the new package does not match the chunk index");
      // A finalised state cannot take more bytes, so the next checked chunk starts with a fresh
      // one.
      crypto_generichash_init(&hash_->state, nullptr, 0, digest_size);
    }
    ++next_;
    filled_ = 0;
  }
  return {};
}

}  // namespace quorvel::update::delta
