#pragma once
// The update client: asks the update endpoints whether a newer version is
// published for this program and turns the answer into an update offer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/rollout.hpp"
#include "update/semver.hpp"
#include "update/settings.hpp"
#include "update/start_state.hpp"
#include "url/url.hpp"

namespace quorvel::update {

// What the embedding application may change; nothing by default.
struct CallerSettings {
  Headers headers;                                   // sent with the check and the download
  std::optional<std::chrono::milliseconds> timeout;  // each check request as a whole
  std::optional<std::string> proxy;
  bool no_proxy = false;  // wins over `proxy`
  // Replaces the platform word in URLs and is the only platform key looked up.
  std::optional<std::string> target;
  // Decides "newer" in place of the precedence rule.
  std::function<bool(const Version& running, const Manifest& manifest)> version_comparator;
  // The trusted certificates; by default the store of the program's
  // StartState.
  std::optional<CertificateStore> certificates;
  // Decides whether this installation is in a staged rollout's share.
  RolloutIdentity rollout;
};

struct UpdateOffer {
  std::string version;          // canonical text, leading "v"s gone
  std::string current_version;  // the running version, canonical text
  std::optional<std::string> date;
  std::optional<std::string> notes;
  url::Url download_url;
  std::string signature;  // as given in the manifest
  std::optional<url::Url> chunks_url;  // the package's chunk index, when the entry names one
  std::optional<url::Url> regions_url;  // its top level, when the entry names one too
  nlohmann::json manifest;
  std::string target;  // the platform word used for the request
  std::filesystem::path executable_path;
  PackageKind kind = PackageKind::unknown;  // how the running program was packaged
  UpdateSettings settings;
  RequestOptions request;  // the caller's headers, proxy choice and certificates; never a time-out
};

class UpdateClient {
 public:
  // Fails with "Updater does not have any endpoints set." for an empty
  // endpoint list, and with START's error of determining the program file.
  static Result<UpdateClient> obtain(UpdateSettings settings, Version running, const StartState& start,
                                     CallerSettings caller = {});

  // Blocks the calling thread while a request is outstanding. No offer (an
  // empty optional) when nothing newer is published.
  Result<std::optional<UpdateOffer>> check() const;

  const UpdateSettings& settings() const { return settings_; }
  const Version& running() const { return running_; }

 private:
  UpdateClient(UpdateSettings settings, Version running, CallerSettings caller, std::filesystem::path executable,
               PackageKind kind, CertificateStore certificates);

  UpdateSettings settings_;
  Version running_;
  CallerSettings caller_;
  std::filesystem::path executable_path_;
  PackageKind kind_;
  CertificateStore certificates_;
};

}  // namespace quorvel::update
