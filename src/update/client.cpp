#include "update/client.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/start.hpp"
#include "update/marker.hpp"

namespace quorvel::update {
namespace {

// The HTTPS client finds the system's certificate store through these; a
// value someone already chose stays.
void default_certificate_store() {
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
}

struct Attempt {
  enum class Outcome { no_response, other_status, no_content, body } outcome;
  std::string body;
};

Result<Attempt> ask(const url::Url& target, const Headers& headers, const RequestOptions& options) {
  Attempt attempt{Attempt::Outcome::body, {}};
  ResponseHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      attempt.outcome = Attempt::Outcome::other_status;
      return false;
    }
    if (head.status == 204) {
      attempt.outcome = Attempt::Outcome::no_content;
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    attempt.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  TRY(get(target, headers, options, handlers));
  return attempt;
}

}  // namespace

UpdateClient::UpdateClient(UpdateSettings settings, Version running, CallerSettings caller,
                           std::filesystem::path executable)
    : settings_(std::move(settings)),
      running_(std::move(running)),
      caller_(std::move(caller)),
      executable_path_(std::move(executable)) {}

Result<UpdateClient> UpdateClient::obtain(UpdateSettings settings, Version running, CallerSettings caller) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto executable = TRY(base::start_snapshot().program_file());
  return UpdateClient(std::move(settings), std::move(running), std::move(caller), std::move(executable));
}

Result<std::optional<UpdateOffer>> UpdateClient::check() const {
  Headers headers = caller_.headers;
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");
  default_certificate_store();

  RequestOptions options{headers, caller_.timeout, caller_.proxy, caller_.no_proxy};
  const PackageKind kind = package_kind();
  const std::string target = caller_.target.value_or(std::string(platform_word));
  const std::string version = encode_version(running_.text());

  std::optional<Error> last_failure;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    const auto expanded = TRY(expand_endpoint(endpoint, version, target, arch_word(), kind_word(kind)));

    // Only an endpoint that did not answer at all makes way for the next.
    auto attempt = ask(expanded, headers, options);
    if (!attempt) {
      if (attempt.error().kind != ErrorKind::no_response) return fail(std::move(attempt.error()));
      last_failure = std::move(attempt.error());
      continue;
    }
    if (attempt->outcome == Attempt::Outcome::other_status) continue;
    if (attempt->outcome == Attempt::Outcome::no_content) return std::optional<UpdateOffer>{};

    nlohmann::json document;
    try {
      document = nlohmann::json::parse(attempt->body);
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    auto read = read_manifest(std::move(document));
    if (!read) {
      last_failure = std::move(read.error());
      continue;
    }
    last_failure.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_failure) return fail(std::move(*last_failure));
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  auto entry = TRY(choose_entry(*manifest, caller_.target, kind));

  const bool newer = caller_.version_comparator ? caller_.version_comparator(running_, *manifest)
                                                : is_newer(manifest->version, running_);
  if (!newer) return std::optional<UpdateOffer>{};

  return std::optional<UpdateOffer>(UpdateOffer{
      .version = manifest->version.text(),
      .current_version = running_.text(),
      .date = manifest->pub_date,
      .notes = manifest->notes,
      .download_url = std::move(entry.url),
      .signature = std::move(entry.signature),
      .chunks_url = std::move(entry.chunks),
      .manifest = std::move(manifest->document),
      .target = target,
      .executable_path = executable_path_,
      .settings = settings_,
      .request = RequestOptions{caller_.headers, std::nullopt, caller_.proxy, caller_.no_proxy},
  });
}

}  // namespace quorvel::update
