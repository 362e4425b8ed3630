/*
 * Performs one blocking HTTP GET through libcurl and hands the response to the caller's handlers
 * as it arrives. Both get overloads end in perform_get, which sets up a fresh easy handle, runs
 * it, and turns the outcome into a ResponseHead or an Error whose kind tells a setup failure, a
 * missing response and a broken transfer apart. While libcurl runs, its header, body and progress
 * callbacks share one Transfer: they record there why they ended the request, because libcurl's
 * own result code cannot say. A ConnectionCache lets successive requests reuse connections, TLS
 * sessions and name lookups.
 */
#include "update/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.hpp"

namespace quorvel::update {
namespace {

// Handed to libcurl through data(), which needs a terminating zero; a view of a whole literal has
// one behind it, a substring would not.
constexpr std::string_view user_agent_text = "quorvel-updater/" QUORVEL_VERSION;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Header lines arrive from libcurl with their line ending, so CR and LF count as blanks too: the
// line that ends a header block trims to nothing.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The static runs curl_global_init once, even when several threads arrive together, and keeps its
// result: after a failure every later request in this process fails the same way.
Result<void> global_init() {
  static CURLcode code = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (code != CURLE_OK) return fail(ErrorKind::setup, std::string("cannot initialise libcurl: ") + curl_easy_strerror(code));
  return {};
}

// Gives a transfer up once it has moved less than FLOOR bytes a second on
// average over the last WINDOW, wherever in the transfer that window lies;
// bursts between pauses count for what they bring.
class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Samples are taken a 32nd of the window apart, so the queue stays at a few dozen entries
  // however often libcurl reports progress. The first sample is taken here, so time spent
  // connecting counts as time without bytes. A window below one second is raised to one second.
  RateWatch(std::chrono::seconds window, std::uint64_t floor)
      : window_(std::max<Clock::duration>(window, std::chrono::seconds(1))),
        step_(window_ / 32),
        floor_(floor),
        samples_{{Clock::now(), 0}} {}

  // False once the transfer, at RECEIVED body bytes now, is too slow.
  bool moving(std::uint64_t received) {
    const auto now = Clock::now();
    // A redirect starts the count again.
    if (received < samples_.back().received) samples_ = {{now, received}};
    if (now - samples_.back().at >= step_) samples_.push_back({now, received});
    // The oldest sample kept is the last one at least a window old.
    while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();
    const Sample& since = samples_.front();
    // No verdict before a full window has passed, so a slow start alone does not end a transfer.
    if (now - since.at < window_) return true;
    const double seconds = std::chrono::duration<double>(now - since.at).count();
    // Measured over the real span, which can be a little longer than the window: with a floor of
    // 1000 and an oldest sample 30.5 s back, at least 30500 bytes must have come since.
    return static_cast<double>(received - since.received) >= static_cast<double>(floor_) * seconds;
  }

  std::string why() const {
    return "too slow: less than " + std::to_string(floor_) + " bytes a second over " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window_).count()) + " s";
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t received;
  };
  Clock::duration window_, step_;
  std::uint64_t floor_;
  std::deque<Sample> samples_;
};

// What the callbacks of one request share. libcurl holds a plain pointer to it, so it must stay in
// place until curl_easy_perform has returned.
struct Transfer {
  const ResponseHandlers* handlers = nullptr;
  std::optional<RateWatch> rate;
  // Set by on_progress just before it aborts; libcurl would only report that a callback ended the
  // transfer.
  bool too_slow = false;
  ResponseHead block;          // the header block being read or last read
  bool block_complete = false;
  bool head_delivered = false;
  bool stopped = false;        // ended by on_head on purpose
  std::optional<Error> body_error;

  // False when the transfer is to end.
  bool deliver_head() {
    // Set before the handler runs, so on_head is called at most once per request, even when it
    // refuses.
    head_delivered = true;
    if (handlers->on_head && !handlers->on_head(block)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// 1xx heads are interim; a 3xx with a Location is followed by libcurl and its
// head is only delivered if libcurl ends up not following it.
bool is_final_head(const ResponseHead& head) {
  // A 302 with a Location is held back, while a 304 without one is final and delivered at once.
  if (head.status >= 100 && head.status < 200) return false;
  if (head.status >= 300 && head.status < 400 && head.header("location")) return false;
  return true;
}

// Called by libcurl once per header line, for each response in a redirect chain. Returning
// anything but the line's length makes libcurl end the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_delivered) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block, so headers of an interim answer or of an earlier
    // redirect never mix with those of the final response.
    t.block = ResponseHead{};
    t.block_complete = false;
    // "HTTP/1.1 200 OK", "HTTP/2 204"
    if (auto space = line.find(' '); space != std::string_view::npos) {
      auto code = line.substr(space + 1);
      // At most three digits are read: "HTTP/2 204" gives 204. Text that is no number leaves the
      // status at its initial value.
      std::from_chars(code.data(), code.data() + std::min<std::size_t>(code.size(), 3), t.block.status);
    }
    return n;
  }
  if (trim(line).empty()) {
    t.block_complete = true;
    if (is_final_head(t.block) && !t.deliver_head()) return 0;
    return n;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    t.block.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // libcurl drops the body of a redirect it follows, so body bytes after a held-back head mean
  // that this response is the final one; its head must reach the handler before them.
  if (!t.head_delivered && !t.deliver_head()) return 0;
  if (!t.handlers->on_body || n == 0) return n;
  // The bytes belong to libcurl and are valid during this call only. A handler's error is kept
  // aside, since returning 0 shows up merely as a write error.
  if (auto done = t.handlers->on_body({reinterpret_cast<const std::uint8_t*>(data), n}); !done) {
    t.body_error = std::move(done.error());
    return 0;
  }
  return n;
}

// Whether the connection (for https, its TLS session) was up.
bool connected(CURL* easy, bool secure) {
  // libcurl leaves these times at zero until the step is complete. If the time cannot be read, the
  // answer is true, which keeps libcurl's own wording of the failure.
  curl_off_t micros = 0;
  if (curl_easy_getinfo(easy, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &micros) != CURLE_OK)
    return true;
  return micros > 0;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.rate && !t.rate->moving(static_cast<std::uint64_t>(std::max<curl_off_t>(0, received)))) {
    t.too_slow = true;
    return 1;
  }
  return 0;
}

// An explicit proxy must be a URL libcurl can use; libcurl itself would only
// notice while connecting, and report it as a connection failure. The text is
// quoted only once it parsed, and then without its credentials.
Result<void> check_proxy(const std::string& proxy) {
  auto parsed = url::parse(proxy);
  if (!parsed) return fail(ErrorKind::setup, "invalid proxy URL: " + parsed.error().message);
  const std::string shown = "invalid proxy URL `" + redacted(*parsed) + "`: ";
  constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(schemes, parsed->scheme()) == schemes.end())
    return fail(ErrorKind::setup, shown + "unsupported scheme `" + std::string(parsed->scheme()) + "`");
  if (!parsed->host() || parsed->host()->empty()) return fail(ErrorKind::setup, shown + "no host");
  return {};
}

// libcurl's own text may quote what it was given; the credentials go.
std::string without_credentials(std::string text, const url::Url& target) {
  for (std::string_view secret : {target.password(), target.username()}) {
    if (secret.empty()) continue;
    // The search resumes behind the three asterisks just written, so even a secret that is itself
    // an asterisk cannot make this loop forever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

// A CA file that exists and is no directory, a CA directory that is one.
bool usable_store_part(const std::filesystem::path& path, bool directory) {
  std::error_code ec;
  // With the error code overload, a path that may not be examined counts as unusable instead of
  // throwing. Symbolic links are followed.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return std::filesystem::is_directory(status) == directory;
}

}  // namespace

std::string redacted(const url::Url& target) {
  const std::string& href = target.href();
  if (target.username().empty() && target.password().empty()) return href;
  // Both are percent-encoded, so the first '@' after the scheme ends them.
  const auto start = href.find("://");
  const auto at = start == std::string::npos ? std::string::npos : href.find('@', start + 3);
  if (at == std::string::npos) return href;
  return href.substr(0, start + 3) + "***" + href.substr(at);
}

// The phrase comes from this table, not from the server: HTTP/2 sends none.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim(value);
  // Digits only, so "-1", "+5" and "5, 5" count as no length at all, as does a number beyond 64
  // bits. download_into then bounds the body by its ceiling instead.
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return base::equals_ignoring_ascii_case(h.first, name); });
}

// The first match wins when a header is repeated. The view points into this head's headers and
// must not outlive them.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto value = header("content-length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

namespace {

// Any HTTP status counts as success here, 404 included; callers check it themselves, as
// download_into does. An Error means that no complete response was received or that on_body
// refused it.
Result<ResponseHead> perform_get(const url::Url& target, const RequestOptions& options,
                                 const ResponseHandlers& handlers, CURLSH* share) {
  TRY(global_init());
  Easy easy(curl_easy_init());
  if (!easy) return fail(ErrorKind::setup, "cannot create an HTTP request handle");
  CURL* e = easy.get();

  List header_list;
  for (const auto& [name, value] : options.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // Appending returns the head of the same list, so the old pointer is released before the new
    // one is stored; otherwise reset would free the list just grown. On failure the old list is
    // still owned and freed.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) return fail(ErrorKind::setup, "cannot build the request headers");
    (void)header_list.release();
    header_list.reset(grown);
  }

  if (!options.no_proxy && options.proxy) TRY(check_proxy(*options.proxy));

  Transfer transfer;
  transfer.handlers = &handlers;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  const bool secure = target.scheme() == "https";
  CURLcode set = CURLE_OK;
  // Keeps the first failure and skips the options after it. curl_easy_setopt is variadic, so each
  // value must already have the exact type libcurl reads: hence 1L and the casts to long.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, option, value);
  };
  opt(CURLOPT_URL, target.href().c_str());
  opt(CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its time-outs, which matters because download_into runs a
  // hashing thread beside the request.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, error_text.data());
  opt(CURLOPT_USERAGENT, user_agent_text.data());
  opt(CURLOPT_HTTPHEADER, header_list.get());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 10L);
  // A request that began with https is never redirected to plain http.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Whatever the system's TLS policy allows, nothing older than TLS 1.2.
  opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A file or directory that does not exist is left out rather than handed
  // over, where it would fail every request; with neither, libcurl's own
  // default store applies.
  const auto& store = options.certificates;
  const std::string ca_file = store.file && usable_store_part(*store.file, false) ? store.file->string() : "";
  const std::string ca_dir =
      store.directory && usable_store_part(*store.directory, true) ? store.directory->string() : "";
  if (!ca_file.empty() || !ca_dir.empty()) {
    // The part not given is set to null, so that libcurl's default for it does not join the store
    // the caller chose.
    opt(CURLOPT_CAINFO, ca_file.empty() ? nullptr : ca_file.c_str());
    opt(CURLOPT_CAPATH, ca_dir.empty() ? nullptr : ca_dir.c_str());
  }
  // At least 1 ms, because libcurl reads 0 as its own default here, and as no limit at all for the
  // overall time-out below.
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(
                                     1, std::chrono::milliseconds(options.connect_time).count())));
  // Too slow over the window ends the transfer; there is no overall limit.
  transfer.rate.emplace(options.stall_time, options.rate_floor);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &transfer);
  if (options.no_proxy) {
    // An empty proxy also overrides the proxy environment variables; with neither setting, libcurl
    // follows them.
    opt(CURLOPT_PROXY, "");
  } else if (options.proxy) {
    opt(CURLOPT_PROXY, options.proxy->c_str());
    // Clears the exceptions list from the environment, so the explicit proxy serves every host.
    opt(CURLOPT_NOPROXY, "");
  }
  // A proxy's answer to CONNECT is not the response.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.timeout) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.timeout->count())));
  opt(CURLOPT_HEADERFUNCTION, &on_header_line);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  opt(CURLOPT_WRITEDATA, &transfer);
  if (share) opt(CURLOPT_SHARE, share);
  if (set != CURLE_OK) return fail(ErrorKind::setup, std::string("cannot set up the HTTP request: ") + curl_easy_strerror(set));

  const CURLcode done = curl_easy_perform(e);
  // Checked before the result code: a refusal by on_head makes libcurl report a write error, yet
  // for the caller it is a normal end.
  if (transfer.stopped) return transfer.block;
  if (transfer.body_error) return fail(Error{std::move(transfer.body_error->message), ErrorKind::transfer});
  if (done != CURLE_OK) {
    std::string cause = curl_easy_strerror(done);
    if (error_text[0] != '\0') cause += ": " + without_credentials(error_text.data(), target);
    // The connect limit is blamed only if it could have run out first: with an overall time-out of
    // 5 s and a connect limit of 10 s, libcurl's text stands.
    if (transfer.too_slow) {
      cause = "the transfer was " + transfer.rate->why();
    } else if (done == CURLE_OPERATION_TIMEDOUT && !connected(e, secure) &&
               (!options.timeout || *options.timeout > options.connect_time)) {
      cause = "the connection was not up within " + std::to_string(options.connect_time.count()) + " s (" + cause + ")";
    }
    if (transfer.head_delivered)
      return fail(ErrorKind::transfer, "receiving the response from " + redacted(target) + " failed: " + cause);
    return fail(ErrorKind::no_response, "request to " + redacted(target) + " failed: " + cause);
  }
  if (!transfer.head_delivered) {
    if (!transfer.block_complete)
      return fail(ErrorKind::no_response, "no response from " + redacted(target));
    // A redirect that libcurl did not follow and that had no body: its head is delivered now. The
    // handler's answer no longer matters, as nothing is left to stop.
    transfer.deliver_head();
  }
  return transfer.block;
}

}  // namespace

Result<ResponseHead> get(const url::Url& target, const RequestOptions& options, const ResponseHandlers& handlers) {
  return perform_get(target, options, handlers, nullptr);
}

// A failure here is not reported: share_ is left unset, and perform_get sets no share for a null
// handle, so requests still work, each with its own connection. No lock callbacks are installed,
// so one cache must not serve two threads at once.
ConnectionCache::ConnectionCache() {
  if (!global_init()) return;
  CURLSH* share = curl_share_init();
  if (!share) return;
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return;
    }
  }
  share_ = share;
}

ConnectionCache::~ConnectionCache() {
  // libcurl refuses to free a share still in use; perform_get destroys its easy handle before
  // returning, so none is attached between requests.
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<ResponseHead> get(const url::Url& target, const RequestOptions& options, const ResponseHandlers& handlers,
                         ConnectionCache& connections) {
  return perform_get(target, options, handlers, static_cast<CURLSH*>(connections.handle()));
}

}  // namespace quorvel::update
