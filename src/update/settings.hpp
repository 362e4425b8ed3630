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
  // Read and kept, but certificate and host-name checks stay on regardless.
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::optional<nlohmann::json> windows;  // another system's installer settings; unused here
};

// Accepts the camelCase and the kebab-case spelling of each dangerous key.
// Every endpoint must be https unless dangerousInsecureTransportProtocol.
Result<UpdateSettings> read_settings(const nlohmann::json& updater);

}  // namespace quorvel::update
