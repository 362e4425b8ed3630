#pragma once
// The HTTPS layer of the update client: one libcurl easy handle per request,
// certificate and host-name verification always on, the body streamed to the
// caller as it arrives and never decoded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "url/url.hpp"

namespace quorvel::update {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection that is not up within this time (TCP, a proxy's CONNECT and
// the TLS handshake) fails, and the next endpoint can be asked.
inline constexpr std::chrono::seconds connect_time_limit{30};

// A transfer that moves less than `slow_transfer_floor` bytes a second on
// average over this long, before or after the response head, fails: a
// network that slow is not carrying it. A transfer above the floor has no
// time limit.
inline constexpr std::chrono::seconds stalled_transfer_time{60};
inline constexpr std::uint64_t slow_transfer_floor = 1024;

// Where the trusted certificates are: a bundle file and a directory of hashed
// certificates. One that does not exist is not used; with neither, libcurl's
// built-in default store is.
struct CertificateStore {
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> directory;
};

struct RequestOptions {
  Headers headers;                                   // the request headers, sent as given
  std::optional<std::chrono::milliseconds> timeout;  // the whole request
  std::optional<std::string> proxy;                  // every request through it
  bool no_proxy = false;                             // no proxy at all; wins over `proxy`
  std::chrono::seconds stall_time = stalled_transfer_time;  // the window of `rate_floor`
  CertificateStore certificates;  // the program's, from its StartState; none: libcurl's default
  std::chrono::seconds connect_time = connect_time_limit;
  std::uint64_t rate_floor = slow_transfer_floor;  // bytes a second
};

// The registered reason phrase of an HTTP status code, "<unknown status code>"
// for any other.
std::string_view reason_phrase(long status);

// A Content-Length value: decimal digits only, an unsigned 64-bit number.
// Surrounding blanks are not part of the value.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Case-insensitive, as header names compare.
bool has_header(const Headers& headers, std::string_view name);

struct ResponseHead {
  long status = 0;
  Headers headers;  // of the final response, in the order received

  std::optional<std::string_view> header(std::string_view name) const;  // the first one
  std::optional<std::uint64_t> content_length() const;                   // of the first one
};

struct ResponseHandlers {
  // Once, when the final response head has arrived. Returning false ends the
  // transfer there without receiving the body; that is not a failure.
  std::function<bool(const ResponseHead&)> on_head;
  // Every body chunk as it arrives. An error aborts the transfer and is the
  // request's failure, of kind `transfer`.
  std::function<Result<void>(std::span<const std::uint8_t>)> on_body;
};

// GET without a body, with OPTIONS.headers. Follows redirects (same scheme
// family only: an https request is never redirected to plain http). TLS 1.2
// at least. A failure's kind says how far the request came: `setup` (it
// could not be set up, e.g. an unusable proxy URL), `no_response`
// (resolution, connection, TLS, time-out, too slow before the response),
// `transfer` (the response arrived but its body could not be received).
// Messages name the URL without its user name and password.
Result<ResponseHead> get(const url::Url& target, const RequestOptions& options, const ResponseHandlers& handlers);

// Open connections and TLS sessions kept between requests, so that a series
// of requests to one server (the ranges of a differential download) costs one
// connection. Used by one thread at a time.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  void* handle() const { return share_; }

 private:
  void* share_ = nullptr;  // a libcurl share handle; null if none could be made
};

// The same GET, reusing CONNECTIONS.
Result<ResponseHead> get(const url::Url& target, const RequestOptions& options, const ResponseHandlers& handlers,
                         ConnectionCache& connections);

// The URL's serialization with any user name and password replaced by "***",
// the form in which a URL appears in messages.
std::string redacted(const url::Url& target);

}  // namespace quorvel::update
