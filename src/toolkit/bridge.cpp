/*
 * Decides whether a page's command may run, and runs it. refuse() settles the origin through
 * request_origin() and asks the permission table; dispatch() then answers the "app" facts itself
 * or offers the command to the services in order. dispatch() makes no access check of its own, so
 * a caller must have had nullopt from refuse() first.
 */
#include "toolkit/bridge.hpp"

#include <algorithm>

#include "toolkit/origin.hpp"
#include "url/url.hpp"

namespace quorvel::toolkit {

namespace {

// "scheme://host[:port]" of an absolute URL, as an Origin header writes it.
std::optional<std::string> origin_of(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host()) return std::nullopt;
  std::string origin = std::string(parsed->scheme()) + "://" + std::string(*parsed->host());
  if (auto port = parsed->port()) origin += ":" + std::to_string(*port);
  return origin;
}

// dispatch() compares against its own literals and does not read this list, so a new fact has to
// be added in both places.
constexpr std::string_view app_facts[] = {"name", "version", "identifier", "toolkit_version", "bundle_type"};

bool lists(std::span<const std::string_view> commands, std::string_view command) {
  return std::ranges::find(commands, command) != commands.end();
}

}  // namespace

std::span<const std::string_view> app_commands() { return app_facts; }

std::optional<PageOrigin> request_origin(const BridgeRequest& request) {
  if (!request.origin_header || request.origin_header->empty()) return std::nullopt;
  const std::string& header = *request.origin_header;
  // An address without a host gives nullopt, which equals no header, so the header is classified
  // instead. The same happens when the header names another origin than the page: the page's
  // address then lends it nothing.
  if (origin_of(request.page_url) == header) return classify_view_origin(request.page_url);
  return classify_view_origin(header);
}

std::optional<std::string> refuse(const PermissionTable& table, const BridgeRequest& request) {
  auto origin = request_origin(request);
  // Both dereferences below rely on this check. The page gets the same text whichever reason
  // applies.
  if (!origin || !request.window_label) return not_allowed_text(request.command);
  // One web view a window: the web view carries its window's label.
  if (!table.decide(request.command, *request.window_label, *request.window_label, *origin))
    return not_allowed_text(request.command);
  return std::nullopt;
}

std::string string_arg(const nlohmann::json& args, std::string_view key, std::string fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Nothing is converted: 1 or "true" gives the fallback, as a missing key does.
bool bool_arg(const nlohmann::json& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Result<nlohmann::json> dispatch(AppHandle& app, std::string_view command, const nlohmann::json& args) {
  auto key = parse_command_key(command);
  if (!key) return fail(not_found_text(command));
  const Context& context = app.context();
  if (key->family == "app") {
    if (key->command == "name") return nlohmann::json(context.config.product_name);
    if (key->command == "version") return nlohmann::json(context.package.version);
    if (key->command == "identifier") return nlohmann::json(context.config.identifier);
    if (key->command == "toolkit_version") return nlohmann::json(QUORVEL_TOOLKIT_VERSION);
    // An empty std::function would throw when called, so without one the command counts as not
    // found.
    if (key->command == "bundle_type" && context.bundle_type) return nlohmann::json(context.bundle_type());
    // The family "app" ends here; a service of that name is never asked.
    return fail(not_found_text(command));
  }
  for (Service* service : app.services_in_order()) {
    if (service->name() != key->family || !lists(service->commands(), key->command)) continue;
    // An error is an answer too and ends the search. Only nullopt passes the command on to a later
    // service of the same name.
    if (auto answer = service->invoke(app, key->command, args)) return std::move(*answer);
  }
  return fail(not_found_text(command));
}

}  // namespace quorvel::toolkit
