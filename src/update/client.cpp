/*
 * Asks the configured endpoints in order for a release manifest and turns the first readable one
 * into an offer. request_manifest buffers one answer under a size ceiling and sorts it into an
 * outcome. From that, check() goes on to the next endpoint, ends without an offer or fails; with a
 * manifest in hand it picks the platform's entry, compares versions and applies the rollout share.
 * A failure noted on the way is returned only if no later endpoint settles the matter.
 */
#include "update/client.hpp"

#include <string>
#include <utility>

#include "update/platform.hpp"

namespace quorvel::update {
namespace {

struct Attempt {
  enum class Outcome { no_response, other_status, no_content, too_large, body } outcome;
  std::string body;
};

std::string too_large_message(const url::Url& target) {
  return "the update manifest from " + redacted(target) + " is larger than " +
         std::to_string(manifest_ceiling >> 10) + " KiB";
}

Result<Attempt> request_manifest(const url::Url& target, const RequestOptions& options) {
  Attempt attempt{Attempt::Outcome::body, {}};
  ResponseHandlers handlers;
  // Each refusal notes its reason in ATTEMPT before returning false, since the return value cannot
  // tell the three apart.
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      attempt.outcome = Attempt::Outcome::other_status;
      return false;
    }
    if (head.status == 204) {
      attempt.outcome = Attempt::Outcome::no_content;
      return false;
    }
    // Spares the transfer when the length is declared; on_body still counts, for answers that
    // declare none.
    if (auto length = head.content_length(); length && *length > manifest_ceiling) {
      attempt.outcome = Attempt::Outcome::too_large;
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    // The body never grows past the ceiling, so the subtraction cannot wrap. With 10 bytes of room
    // left, a chunk of 11 is refused before it is appended.
    if (chunk.size() > manifest_ceiling - attempt.body.size()) {
      attempt.outcome = Attempt::Outcome::too_large;
      return fail(too_large_message(target));
    }
    attempt.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  auto response = get(target, options, handlers);
  // Looked at before RESPONSE: an oversized answer must reach check() as an outcome, which lets
  // the next endpoint be tried, and not as an error, which may end the check.
  if (attempt.outcome == Attempt::Outcome::too_large) {
    attempt.body = std::string();  // gives the memory back
    return attempt;
  }
  if (!response) return fail(std::move(response.error()));
  return attempt;
}

}  // namespace

UpdateClient::UpdateClient(UpdateSettings settings, Version running, CallerSettings caller,
                           std::filesystem::path executable, PackageKind kind, CertificateStore certificates)
    : settings_(std::move(settings)),
      running_(std::move(running)),
      caller_(std::move(caller)),
      executable_path_(std::move(executable)),
      kind_(kind),
      certificates_(std::move(certificates)) {}

Result<UpdateClient> UpdateClient::obtain(UpdateSettings settings, Version running, const StartState& start,
                                          CallerSettings caller) {
  TRY(require_endpoints(settings));
  auto executable = TRY(start.program_file);
  return UpdateClient(std::move(settings), std::move(running), std::move(caller), std::move(executable), start.kind,
                      start.certificates);
}

Result<std::optional<UpdateOffer>> UpdateClient::check() const {
  Headers headers = caller_.headers;
  // A caller's own Accept header wins. The added one goes into this local copy, so the offer's
  // download request does not carry it.
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");
  const CertificateStore certificates = caller_.certificates.value_or(certificates_);
  RequestOptions options{.headers = headers,
                         .timeout = caller_.timeout,
                         .proxy = caller_.proxy,
                         .no_proxy = caller_.no_proxy,
                         .stall_time = stalled_transfer_time,
                         .certificates = certificates};
  const PackageKind kind = kind_;
  const std::string target = caller_.target.value_or(std::string(platform_word));
  const std::string version = encode_version(running_.text());

  std::optional<Error> last_failure;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    const auto expanded = TRY(expand_endpoint(endpoint, version, target, arch_word(), kind_word(kind)));

    // Only an endpoint that did not answer at all makes way for the next.
    auto attempt = request_manifest(expanded, options);
    if (!attempt) {
      // An error of another kind ends the check at once, without asking the endpoints that remain.
      if (attempt.error().kind != ErrorKind::no_response) return fail(std::move(attempt.error()));
      last_failure = std::move(attempt.error());
      continue;
    }
    // Leaves last_failure as it was: if the first endpoint gave no response and the second answers
    // 500, the first one's error is what the caller gets.
    if (attempt->outcome == Attempt::Outcome::other_status) continue;
    // This is a full answer, not a failure: later endpoints are not asked, and a failure noted
    // earlier is dropped.
    if (attempt->outcome == Attempt::Outcome::no_content) return std::optional<UpdateOffer>{};
    // Too big or too deep to be read: like an invalid manifest.
    if (attempt->outcome == Attempt::Outcome::too_large) {
      last_failure = Error{too_large_message(expanded)};
      continue;
    }
    if (nested_deeper_than(attempt->body, manifest_depth_limit)) {
      last_failure = Error{"the update manifest from " + redacted(expanded) + " is nested more than " +
                           std::to_string(manifest_depth_limit) + " levels deep"};
      continue;
    }

    // The parser takes a NUL for the end of its input, wherever it is; JSON
    // text has none (one in a string is written \u0000).
    if (const auto nul = attempt->body.find('\0'); nul != std::string::npos)
      return fail("the update manifest from " + redacted(expanded) + " is not JSON: a NUL byte at offset " +
                  std::to_string(nul));
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(attempt->body.begin(), attempt->body.end());
    } catch (const nlohmann::json::exception& e) {
      // Text that does not parse ends the check, whereas a parsed document that read_manifest
      // refuses lets the next endpoint be tried.
      return fail(e.what());
    }
    attempt->body = std::string();
    auto read = read_manifest(std::move(document));
    if (!read) {
      last_failure = std::move(read.error());
      continue;
    }
    // Without this, a failure of an earlier endpoint would be returned below although this one
    // succeeded.
    last_failure.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_failure) return fail(std::move(*last_failure));
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  // Comes before the version test, so a failure to choose an entry is reported even when the
  // manifest's version is not newer.
  auto entry = TRY(choose_entry(*manifest, caller_.target, kind));

  // The two take their arguments in opposite order: the comparator has the running version first,
  // is_newer the published one.
  const bool newer = caller_.version_comparator ? caller_.version_comparator(running_, *manifest)
                                                : is_newer(manifest->version, running_);
  if (!newer) return std::optional<UpdateOffer>{};
  // Outside the share the version is not published, as far as this
  // installation can tell.
  if (!offered_in_rollout(manifest->rollout_percent, caller_.rollout, manifest->version.text()))
    return std::optional<UpdateOffer>{};

  // The request carries no time-out because the caller's is meant for a check; a download is
  // bounded by the stall time instead.
  return std::optional<UpdateOffer>(UpdateOffer{
      .version = manifest->version.text(),
      .current_version = running_.text(),
      .date = manifest->pub_date,
      .notes = manifest->notes,
      .download_url = std::move(entry.url),
      .signature = std::move(entry.signature),
      .chunks_url = std::move(entry.chunks),
      .regions_url = std::move(entry.regions),
      .manifest = std::move(manifest->document),
      .target = target,
      .executable_path = executable_path_,
      .kind = kind_,
      .settings = settings_,
      .request = RequestOptions{.headers = caller_.headers,
                                .timeout = std::nullopt,
                                .proxy = caller_.proxy,
                                .no_proxy = caller_.no_proxy,
                                .stall_time = stalled_transfer_time,
                                .certificates = certificates},
  });
}

}  // namespace quorvel::update
