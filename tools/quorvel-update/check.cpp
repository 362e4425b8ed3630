// check: asks the update endpoints the way the shell does and prints what the
// shell would be offered.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "inputs.hpp"
#include "config/app_config.hpp"
#include "update/client.hpp"
#include "update/semver.hpp"
#include "update/settings.hpp"

namespace quorvel::update_tool {
namespace {

// An absent value becomes JSON null instead of a missing key, so each offer printed with --json
// has the same set of keys.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Options are read first, then laid over the configured updater settings, and the merged result
// drives a single check. Wrong usage returns 2 and any later failure returns 1.
int run_check(std::span<const std::string> args) {
  std::vector<std::string> endpoints;
  std::optional<std::string> pubkey;
  std::optional<std::string> current_version;
  std::optional<std::string> target;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again as an option. It is taken as it stands: in "--pubkey --json" the key is "--json".
    // Null means the option came last.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (arg == "--json") {
      json = true;
    } else if (arg == "--endpoint" || arg == "--pubkey" || arg == "--current-version" || arg == "--target") {
      const std::string* v = value();
      if (!v) return usage_error();
      // Only --endpoint accumulates. For the other three a repeated option replaces the earlier
      // value.
      if (arg == "--endpoint") endpoints.push_back(*v);
      else if (arg == "--pubkey") pubkey = *v;
      else if (arg == "--current-version") current_version = *v;
      else target = *v;
    } else {
      return usage_error();
    }
  }

  auto services = config::service_settings();
  nlohmann::json updater = services.contains("updater") ? services.at("updater") : nlohmann::json::object();
  // Endpoints from the command line replace the configured list as a whole; they are not added to
  // it. The overrides go in before read_settings, so they pass the same checks as configured
  // values.
  if (!endpoints.empty()) updater["endpoints"] = endpoints;
  if (pubkey) updater["pubkey"] = *pubkey;
  auto settings = update::read_settings(updater);
  if (!settings) return fail_with(settings.error().message);

  auto running = update::parse_version(current_version.value_or(std::string(config::version)));
  if (!running) return fail_with("invalid current version: " + running.error().message);

  update::CallerSettings caller;
  caller.target = target;
  caller.rollout.product = std::string(config::identifier);
  auto client = update::UpdateClient::obtain(std::move(*settings), std::move(*running), update::capture_start_state(),
                                             std::move(caller));
  if (!client) return fail_with(client.error().message);

  // The result has two layers: the outer one fails when the check itself failed, the inner
  // optional is empty when the check worked but there is nothing to offer.
  auto checked = client->check();
  if (!checked) return fail_with(checked.error().message);
  const auto& offer = *checked;

  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["available"] = offer.has_value();
    if (offer) {
      out["version"] = offer->version;
      out["current_version"] = offer->current_version;
      out["date"] = optional_text(offer->date);
      out["notes"] = optional_text(offer->notes);
      out["url"] = offer->download_url.href();
      out["signature"] = offer->signature;
      out["chunks"] = offer->chunks_url ? nlohmann::ordered_json(offer->chunks_url->href()) : nlohmann::ordered_json(nullptr);
      out["regions"] = offer->regions_url ? nlohmann::ordered_json(offer->regions_url->href()) : nlohmann::ordered_json(nullptr);
      out["target"] = offer->target;
    }
    // With its default handler dump throws on text that is not valid UTF-8; replace puts U+FFFD
    // there instead. The indent of -1 keeps the object on one line.
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else if (offer) {
    std::printf("update available: %s (running %s)\n", offer->version.c_str(), offer->current_version.c_str());
    std::printf("  url:       %s\n", offer->download_url.href().c_str());
    std::printf("  target:    %s\n", offer->target.c_str());
    if (offer->chunks_url) std::printf("  chunks:    %s\n", offer->chunks_url->href().c_str());
    if (offer->regions_url) std::printf("  regions:   %s\n", offer->regions_url->href().c_str());
    if (offer->date) std::printf("  date:      %s\n", offer->date->c_str());
    if (offer->notes) std::printf("  notes:     %s\n", offer->notes->c_str());
    std::printf("  signature: %s\n", offer->signature.c_str());
  } else {
    // The parsed version was moved into the client, so it is read back from there and not from
    // running.
    std::printf("no update available (running %s)\n", client->running().text().c_str());
  }
  // Having no update is also a success: a script must look at the output, such as "available", and
  // not at the exit status.
  return 0;
}

}  // namespace

QUORVEL_UPDATE_COMMAND(check, "check",
                       "check [--endpoint URL]... [--pubkey KEY] [--current-version V] [--target T] [--json]",
                       run_check);

}  // namespace quorvel::update_tool
