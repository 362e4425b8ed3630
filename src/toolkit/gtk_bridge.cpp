// The command bridge over a custom URI scheme.
//
// A custom scheme rather than a script message handler with reply: a message
// handler knows only the web view, not the frame that sent a message, so a
// cross-origin frame's message would look like its top page's. A scheme
// request carries the engine's Origin header for the frame that made it.
//
// Facts of WebKitGTK 2.50 that shape this: the handler also runs for
// requests whose answer the page will not be allowed to read, and a no-cors
// request arrives without an Origin header, so the decision is made, and a
// request without an origin refused, before anything runs.
// webkit_uri_scheme_request_get_http_body() crashed the UI process for a
// request whose body was a Blob, so the bridge never reads a body: arguments
// come in the query.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "toolkit/app_state.hpp"
#include "toolkit/bridge.hpp"
#include "toolkit/gtk_native.hpp"
#include "toolkit/gtk_object.hpp"
#include "url/url.hpp"

namespace quorvel::toolkit::detail {

namespace {

constexpr const char* label_key = "quorvel-window-label";

void answer(WebKitURISchemeRequest* request, const std::optional<std::string>& origin, int status,
            const std::string& body, const char* content_type) {
  g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
  auto stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response = gtk::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  // The page may read its answer, refusals included; nothing else is shared.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin->c_str());
  soup_message_headers_append(headers, "Vary", "Origin");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void fail_request(WebKitURISchemeRequest* request, const std::optional<std::string>& origin,
                  const std::string& text) {
  answer(request, origin, 400, text, "text/plain; charset=utf-8");
}

void serve_command(WebKitURISchemeRequest* raw_request, gpointer data) {
  auto& state = *static_cast<AppState*>(data);
  auto request = gtk::retain(raw_request);

  BridgeRequest facts;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw_request);
  if (const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr)
    facts.origin_header = origin;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw_request)) {
    if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)))
      facts.window_label = label;
    if (const char* uri = webkit_web_view_get_uri(view)) facts.page_url = uri;
  }

  const char* uri = webkit_uri_scheme_request_get_uri(raw_request);
  auto parsed = url::parse(uri != nullptr ? uri : "");
  std::string query;
  if (parsed) {
    std::string_view path = parsed->path();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    facts.command = url::percent_decode(path);
    if (auto q = parsed->query()) query = url::percent_decode(*q);
  }

  if (auto refusal = refuse(state.context.permissions, facts)) {
    fail_request(raw_request, facts.origin_header, *refusal);
    return;
  }

  nlohmann::json args = nlohmann::json::object();
  if (!query.empty()) {
    args = nlohmann::json::parse(query, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      fail_request(raw_request, facts.origin_header, "invalid arguments for " + facts.command);
      return;
    }
  }

  // Handlers may block (a dialog, the network), so they run on the worker
  // pool; the request is finished back on the main thread.
  AppHandle app(state.self.lock());
  app.spawn([app, request = std::shared_ptr<WebKitURISchemeRequest>(request.release(), g_object_unref),
             facts = std::move(facts), args = std::move(args)]() mutable {
    auto result = dispatch(app, facts.command, args);
    // The request moves to the main thread, where its last reference goes.
    app.post([request = std::move(request), origin = facts.origin_header, result = std::move(result)] {
      if (result)
        answer(request.get(), origin, 200, result->dump(), "application/json");
      else
        fail_request(request.get(), origin, result.error().message);
    });
  });
}

}  // namespace

void register_bridge(AppState& state, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, bridge_scheme.data(), serve_command, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge_scheme.data());
}

void label_view(WebKitWebView* view, const std::string& label) {
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(label.c_str()), g_free);
}

}  // namespace quorvel::toolkit::detail
