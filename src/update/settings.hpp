#pragma once
// The update client's part of the configuration (the "updater" object).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "url/url.hpp"

namespace quorvel::update {

struct UpdateSettings {
  std::vector<url::Url> endpoints;
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  // These three are read and kept only because the settings' format has
  // them: certificate and host-name checks stay on regardless, and `windows`
  // holds another system's installer settings, which nothing here uses.
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::optional<nlohmann::json> windows;
};

// Accepts the camelCase and the kebab-case spelling of each dangerous key.
// Every endpoint must be https unless dangerousInsecureTransportProtocol.
Result<UpdateSettings> read_settings(const nlohmann::json& updater);

// Fails with "Updater does not have any endpoints set." for an empty endpoint
// list: nobody to ask.
Result<void> require_endpoints(const UpdateSettings& settings);

}  // namespace quorvel::update
