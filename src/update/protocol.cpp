/*
 * Turns the client's structures into JSON and back, and moves the messages over a pipe one line at
 * a time. The encode and decode functions are pairs that must agree on key names and units. The
 * inner decoders let nlohmann's exceptions fly, and the public ones catch them in decoding(), so
 * callers see a Result. On the wire, write_message sends a whole line, LineReader collects bytes
 * until a newline has come, and parse_message makes the line an object for a decoder.
 */
#include "update/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/fd.hpp"

namespace quorvel::update::protocol {
namespace {

using json = nlohmann::json;

// nlohmann's accessors throw on a wrong type; a message of the wrong shape is
// a failure like any other here.
template <class F>
auto decoding(std::string_view what, F&& body) -> decltype(body()) {
  // The return type is the body's own Result, so a failure that TRY returns inside the body passes
  // through unchanged, and json exceptions alone get the wording below.
  try {
    return body();
  } catch (const json::exception& e) {
    return fail("an update helper message with an unusable " + std::string(what) + ": " + e.what());
  }
}

// An absent value is written as null, not left out, because the decoders fetch these keys with
// at(), which throws on a missing key.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json optional_path(const std::optional<std::filesystem::path>& path) {
  return path ? json(path->string()) : json(nullptr);
}
std::optional<std::string> text_or_none(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// A Result and not a plain optional: a value can be a proper JSON string and still be no URL,
// which is a failure to report, while null is simply none.
Result<std::optional<url::Url>> url_or_none(const json& value) {
  if (value.is_null()) return std::optional<url::Url>{};
  return std::optional<url::Url>(TRY(url::parse(value.get<std::string>())));
}

json encode(const CertificateStore& store) {
  return {{"file", store.file ? optional_path(store.file) : json(nullptr)},
          {"directory", store.directory ? optional_path(store.directory) : json(nullptr)}};
}
// Throws on a missing key or a wrong type, as text_or_none and decode_request do; call them inside
// decoding().
CertificateStore decode_store(const json& value) {
  CertificateStore store;
  if (auto file = text_or_none(value.at("file"))) store.file = *file;
  if (auto directory = text_or_none(value.at("directory"))) store.directory = *directory;
  return store;
}

json encode(const RequestOptions& options) {
  json headers = json::array();
  // An array of pairs, such as [["Accept","a"],["Accept","b"]], keeps the order of the headers and
  // repeated names, which an object's keys would not.
  for (const auto& [name, value] : options.headers) headers.push_back({name, value});
  // Durations travel as bare counts and the key's suffix carries the unit: 30 under stall_s is
  // read back as 30 seconds, under timeout_ms as 30 milliseconds. A change of unit has to be made
  // in decode_request as well.
  return {{"headers", std::move(headers)},
          {"timeout_ms", options.timeout ? json(options.timeout->count()) : json(nullptr)},
          {"proxy", optional_text(options.proxy)},
          {"no_proxy", options.no_proxy},
          {"stall_s", options.stall_time.count()},
          {"certificates", encode(options.certificates)},
          {"connect_s", options.connect_time.count()},
          {"rate_floor", options.rate_floor}};
}
RequestOptions decode_request(const json& value) {
  RequestOptions options;
  for (const auto& header : value.at("headers"))
    options.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  if (const auto& timeout = value.at("timeout_ms"); !timeout.is_null())
    options.timeout = std::chrono::milliseconds(timeout.get<std::int64_t>());
  options.proxy = text_or_none(value.at("proxy"));
  options.no_proxy = value.at("no_proxy").get<bool>();
  options.stall_time = std::chrono::seconds(value.at("stall_s").get<std::int64_t>());
  options.certificates = decode_store(value.at("certificates"));
  options.connect_time = std::chrono::seconds(value.at("connect_s").get<std::int64_t>());
  options.rate_floor = value.at("rate_floor").get<std::uint64_t>();
  return options;
}

}  // namespace

json hello() { return {{"protocol", version}}; }

Result<void> check_hello(const json& first, std::string_view helper) {
  // The iterator is dereferenced only after the checks below have found an object with the key and
  // an integer in it. {"protocol":"1"} therefore counts as not having said a version.
  const auto it = first.is_object() ? first.find("protocol") : first.end();
  if (!first.is_object() || it == first.end() || !it->is_number_integer())
    return fail("the update helper " + std::string(helper) + " did not say which protocol it speaks");
  const auto spoken = it->get<std::int64_t>();
  // The versions must be equal; a lower number is refused like a higher one.
  if (spoken != version)
    return fail("the update helper " + std::string(helper) + " speaks protocol " + std::to_string(spoken) +
                "; this program speaks " + std::to_string(version));
  return {};
}

// The program file is itself a Result, and the JSON type tells its two cases apart: a string is
// the path, an object holds the error message.
json encode(const StartState& start) {
  return {{"certificates", encode(start.certificates)},
          {"program_file", start.program_file ? json(start.program_file->string())
                                              : json{{"error", start.program_file.error().message}}},
          {"kind", kind_word(start.kind)}};
}

Result<StartState> decode_start(const json& value) {
  return decoding("start state", [&]() -> Result<StartState> {
    StartState start;
    start.certificates = decode_store(value.at("certificates"));
    const auto& file = value.at("program_file");
    // An error sent by the other side becomes the failure of this one field again; decoding the
    // start state as a whole still succeeds.
    if (file.is_object()) start.program_file = fail(file.at("error").get<std::string>());
    else start.program_file = std::filesystem::path(file.get<std::string>());
    // A word outside the table does not fail the message but gives PackageKind::unknown.
    start.kind = parse_kind_word(value.at("kind").get<std::string>());
    return start;
  });
}

json encode(const UpdateSettings& settings) {
  json endpoints = json::array();
  for (const auto& endpoint : settings.endpoints) endpoints.push_back(endpoint.href());
  json out = {{"endpoints", std::move(endpoints)},
              {"pubkey", settings.pubkey},
              {"dangerousInsecureTransportProtocol", settings.dangerous_insecure_transport_protocol},
              {"dangerousAcceptInvalidCerts", settings.dangerous_accept_invalid_certs},
              {"dangerousAcceptInvalidHostnames", settings.dangerous_accept_invalid_hostnames}};
  // Unlike the optional fields of the offer, this key is left out when unset, not written as null.
  if (settings.windows) out["windows"] = *settings.windows;
  return out;
}

json encode(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"current_version", offer.current_version},
          {"date", optional_text(offer.date)},
          {"notes", optional_text(offer.notes)},
          {"url", offer.download_url.href()},
          {"signature", offer.signature},
          {"chunks", offer.chunks_url ? json(offer.chunks_url->href()) : json(nullptr)},
          {"regions", offer.regions_url ? json(offer.regions_url->href()) : json(nullptr)},
          {"manifest", offer.manifest},
          {"target", offer.target},
          {"executable", offer.executable_path.string()},
          {"kind", kind_word(offer.kind)},
          {"settings", encode(offer.settings)},
          {"request", encode(offer.request)}};
}

Result<UpdateOffer> decode_offer(const json& value) {
  return decoding("offer", [&]() -> Result<UpdateOffer> {
    // Braced initialisers are evaluated in the order written, so the first unusable field decides
    // the error that is returned.
    UpdateOffer offer{.version = value.at("version").get<std::string>(),
                      .current_version = value.at("current_version").get<std::string>(),
                      .date = text_or_none(value.at("date")),
                      .notes = text_or_none(value.at("notes")),
                      .download_url = TRY(url::parse(value.at("url").get<std::string>())),
                      .signature = value.at("signature").get<std::string>(),
                      .chunks_url = TRY(url_or_none(value.at("chunks"))),
                      .regions_url = TRY(url_or_none(value.at("regions"))),
                      .manifest = value.at("manifest"),
                      .target = value.at("target").get<std::string>(),
                      .executable_path = value.at("executable").get<std::string>(),
                      .kind = parse_kind_word(value.at("kind").get<std::string>()),
                      .settings = TRY(read_settings(value.at("settings"))),
                      .request = decode_request(value.at("request"))};
    return offer;
  });
}

json encode(const UpdateProgress& progress) {
  return {{"stage", progress.stage == UpdateProgress::Stage::install ? "install" : "download"},
          {"received", progress.received},
          {"expected", progress.expected ? json(*progress.expected) : json(nullptr)}};
}

Result<UpdateProgress> decode_progress(const json& value) {
  return decoding("progress", [&]() -> Result<UpdateProgress> {
    UpdateProgress progress;
    // Compared word by word with no fallback: a stage other than these two fails the message,
    // where an unknown package kind would be accepted.
    const auto stage = value.at("stage").get<std::string>();
    if (stage == "install") progress.stage = UpdateProgress::Stage::install;
    else if (stage == "download") progress.stage = UpdateProgress::Stage::download;
    else return fail("an update helper message with an unknown stage: " + stage);
    progress.received = value.at("received").get<std::uint64_t>();
    if (const auto& expected = value.at("expected"); !expected.is_null()) progress.expected = expected.get<std::uint64_t>();
    return progress;
  });
}

json encode(const CheckRequest& request) {
  return {{"request", "check"},
          {"settings", encode(request.settings)},
          {"running", request.running},
          {"product", request.product},
          {"start", encode(request.start)}};
}

// The "request" word is not looked at here, so telling a check from other requests is up to the
// caller. A bad "start" is reported as a start state, since decode_start has its own decoding()
// around it.
Result<CheckRequest> decode_check(const json& request) {
  return decoding("check request", [&]() -> Result<CheckRequest> {
    return CheckRequest{.settings = TRY(read_settings(request.at("settings"))),
                        .running = request.at("running").get<std::string>(),
                        .product = request.at("product").get<std::string>(),
                        .start = TRY(decode_start(request.at("start")))};
  });
}

Result<void> write_message(int fd, const json& value) {
  // Compact output escapes line breaks inside strings, so the newline added below is the only raw
  // one and can end the message. With the replace handler, bytes that are not UTF-8 become U+FFFD
  // instead of making dump() throw.
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  // The reader may be gone (a helper that died, a shell that did).
  base::SigpipeBlock sigpipe;
  std::size_t done = 0;
  while (done < line.size()) {
    // A pipe may take only part of the line: if 60 of 100 bytes go, the next turn starts at byte
    // 60. EINTR means nothing was written, so the same part is tried again.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot write to the update helper's pipe", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The bytes are appended as they come, and may hold part of a line or several lines; take() does
// the splitting. Blocks on a blocking descriptor until there is something to read.
Result<bool> LineReader::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot read from the update helper's pipe", errno));
    }
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

Result<std::optional<std::string>> LineReader::take() {
  const auto end = buffer_.find('\n');
  if (end == std::string::npos) {
    // Tested while the newline is still missing. As next() calls take() after each fill(), its
    // buffer stops growing at most 65536 bytes past the ceiling.
    if (buffer_.size() > line_ceiling) return fail("an update helper message longer than its ceiling");
    return std::optional<std::string>{};
  }
  std::string line = buffer_.substr(0, end);
  // Drops the line with its newline and keeps the rest for later calls: "a\nb\nc" gives "a", then
  // "b", then none, with "c" left waiting for its end.
  buffer_.erase(0, end + 1);
  return std::optional<std::string>(std::move(line));
}

Result<std::optional<std::string>> LineReader::next() {
  for (;;) {
    // The buffer is asked before the descriptor, as one read may have brought several lines and
    // another read could block while an answer is already here.
    if (auto line = TRY(take())) return line;
    if (!TRY(fill())) return std::optional<std::string>{};
  }
}

Result<json> parse_message(std::string_view line) {
  // With exceptions turned off, bad text, an empty line included, comes back as a discarded value.
  // Arrays and bare numbers parse but are refused too, since messages are read by key.
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("an update helper message that is no JSON object");
  return value;
}

}  // namespace quorvel::update::protocol
