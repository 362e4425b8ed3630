#pragma once
// The command bridge: how a page asks for a native command and gets the
// answer. The decision is made from what the engine says about the page that
// sent the request (its Origin header and the web view it came from), before
// anything of the request's own content is read, and before any handler runs.
//
// Wire format (for the application's page developers):
//   fetch("quorvel-ipc://localhost/" + encodeURIComponent("plugin:app|version")
//         + "?" + encodeURIComponent(JSON.stringify(args)), {method: "POST"})
// Arguments travel in the query as percent-encoded JSON (an object; empty
// means {}); request bodies are never read. The answer is status 200 with the
// JSON value of the result, or status 400 with the error text as text/plain,
// for example "Command plugin:updater|check not allowed by ACL". The fetch
// must be a CORS-mode request (the default for fetch): one without an Origin
// header is refused.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/app.hpp"
#include "toolkit/origin.hpp"

namespace quorvel::toolkit {

// What the engine tells about one request.
struct BridgeRequest {
  std::string command;                       // the key as the page named it
  std::optional<std::string> window_label;   // of the web view it came from
  std::optional<std::string> origin_header;  // as the engine set it
  std::string page_url;                      // the web view's current address
};

// The origin the request is judged by: the Origin header, classified; when it
// is the origin of the web view's own page, the page's full address stands
// for it (remote grants match full addresses).
std::optional<PageOrigin> request_origin(const BridgeRequest& request);

// The access decision for REQUEST: nullopt when it may run, else the text the
// page gets.
std::optional<std::string> refuse(const PermissionTable& table, const BridgeRequest& request);

// Runs an allowed command: the toolkit's own "plugin:app" facts, or the
// service named by the key's family. May block (dialogs, the network): call it
// off the main thread.
// ARGS[KEY] when it is a string, else FALLBACK; for handlers reading their
// arguments without throwing.
std::string string_arg(const nlohmann::json& args, std::string_view key, std::string fallback = {});
bool bool_arg(const nlohmann::json& args, std::string_view key, bool fallback = false);

// The toolkit's own commands of the family "app": facts about the application.
std::span<const std::string_view> app_commands();

Result<nlohmann::json> dispatch(AppHandle& app, std::string_view command, const nlohmann::json& args);

}  // namespace quorvel::toolkit
