/*
 * Turns the "updater" JSON object into checked settings, stopping at the first error. Each field
 * is fetched through lookup, which settles spelling, null and duplicates, and its type is then
 * tested before the value is read. Rules that span several fields come last, when all of them are
 * filled in.
 */
#include "update/settings.hpp"

namespace quorvel::update {
namespace {

std::string type_error(std::string_view key, std::string_view expected, const nlohmann::json& found) {
  return "invalid type for `" + std::string(key) + "` in the updater settings: expected " + std::string(expected) +
         ", found " + found.type_name();
}

// The value under either spelling; null counts as absent, both at once is refused.
Result<const nlohmann::json*> lookup(const nlohmann::json& updater, std::string_view key, std::string_view other = {}) {
  // Points into the caller's JSON, so the result is valid only as long as that object is.
  const nlohmann::json* found = nullptr;
  for (auto name : {key, other}) {
    if (name.empty()) continue;
    auto it = updater.find(name);
    // Null is skipped before the duplicate test, so one spelling set to null beside the other set
    // to true gives true, not an error.
    if (it == updater.end() || it->is_null()) continue;
    if (found) return fail("duplicate field `" + std::string(key) + "` in the updater settings");
    found = &*it;
  }
  return found;
}

Result<bool> read_flag(const nlohmann::json& updater, std::string_view key, std::string_view other) {
  const nlohmann::json* value = TRY(lookup(updater, key, other));
  if (!value) return false;
  if (!value->is_boolean()) return fail(type_error(key, "a boolean", *value));
  return value->get<bool>();
}

}  // namespace

Result<UpdateSettings> read_settings(const nlohmann::json& updater) {
  if (!updater.is_object())
    return fail(std::string("invalid type for the updater settings: expected an object, found ") + updater.type_name());
  UpdateSettings settings;

  // A missing or empty list is accepted here; require_endpoints refuses it later, when a check is
  // made. One bad entry fails the whole read.
  if (const nlohmann::json* endpoints = TRY(lookup(updater, "endpoints"))) {
    if (!endpoints->is_array()) return fail(type_error("endpoints", "an array of URL strings", *endpoints));
    for (const auto& item : *endpoints) {
      if (!item.is_string()) return fail(type_error("endpoints", "an array of URL strings", item));
      settings.endpoints.push_back(TRY(url::parse(item.get_ref<const std::string&>())));
    }
  }

  const nlohmann::json* pubkey = TRY(lookup(updater, "pubkey"));
  // An explicit null ends up here too, because lookup treats it as absent.
  if (!pubkey) return fail("missing field `pubkey` in the updater settings");
  if (!pubkey->is_string()) return fail(type_error("pubkey", "a string", *pubkey));
  settings.pubkey = pubkey->get<std::string>();

  struct Flag {
    std::string_view camel, kebab;
    bool UpdateSettings::*field;
  };
  // Each row pairs both spellings with the member they fill, so a new flag needs only a new row.
  // An absent flag is stored as false.
  for (const auto& flag : {
           Flag{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
                &UpdateSettings::dangerous_insecure_transport_protocol},
           Flag{"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
                &UpdateSettings::dangerous_accept_invalid_certs},
           Flag{"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
                &UpdateSettings::dangerous_accept_invalid_hostnames},
       }) {
    settings.*flag.field = TRY(read_flag(updater, flag.camel, flag.kebab));
  }

  if (const nlohmann::json* windows = TRY(lookup(updater, "windows"))) {
    if (!windows->is_object()) return fail(type_error("windows", "an object", *windows));
    settings.windows = *windows;
  }

  // Has to follow both the endpoint list and the flags, as it compares one with the other.
  if (!settings.dangerous_insecure_transport_protocol)
    for (const auto& endpoint : settings.endpoints)
      if (endpoint.scheme() != "https")
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
  return settings;
}

Result<void> require_endpoints(const UpdateSettings& settings) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  return {};
}

}  // namespace quorvel::update
