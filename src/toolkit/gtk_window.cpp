// Windows, web views and the built-in asset origin.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "toolkit/app_state.hpp"
#include "toolkit/dirs.hpp"
#include "toolkit/acl.hpp"
#include "toolkit/gtk_native.hpp"
#include "toolkit/gtk_object.hpp"
#include "toolkit/origin.hpp"
#include "toolkit/proxy.hpp"

namespace quorvel::toolkit::detail {

using gtk::GObjectPtr;

struct Native {
  GObjectPtr<WebKitWebContext> web_context;
  // A view made ahead of the first window (prepare_web_view), so that the
  // engine's processes start while the application waits for something
  // else; the first window takes it.
  GObjectPtr<WebKitWebView> warm_view;
  GObjectPtr<GdkPixbuf> icon;
  std::map<std::string, GObjectPtr<GtkWindow>, std::less<>> windows;
  // The files that downloads still being written will have: the engine
  // makes them only when a download is complete, so two downloads of one
  // name at once would otherwise be given the same one.
  std::set<std::filesystem::path> downloads_in_progress;
};

namespace {

void free_native(Native* native) { delete native; }

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<AppState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = state.context.assets.lookup(path != nullptr ? path : "");
  if (!asset) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const gsize size = asset->bytes.size();
  g_autoptr(GBytes) bytes = g_bytes_new(asset->bytes.data(), size);
  auto stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), asset->mime_type.c_str());
}

// The bridge scheme answers fetches only: no frame is ever sent there (a
// link, a script, a redirect), so no document of its local origin exists.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !is_bridge_address(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The engine's error page is a document at the failing address, with text
// the page can influence; at a local-origin address it would be granted the
// local pages' commands. There the failed load just shows nothing new.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return failing_uri != nullptr && classify_view_origin(failing_uri).is_local() ? TRUE : FALSE;
}

GObjectPtr<WebKitWebView> new_view(WebKitWebContext* context) {
  // Web views start floating; sink so the pointer owns one reference.
  auto view = gtk::sink(WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context)));
  g_signal_connect(view.get(), "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view.get(), "load-failed", G_CALLBACK(on_load_failed), nullptr);
  return view;
}

// A window's first page load, watched until it ends.
struct FirstLoad {
  AppState* state;
  std::string label;
  bool blank;  // the window's page is about:blank itself
};

void forget_first_load(gpointer data, GClosure*) { delete static_cast<FirstLoad*>(data); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& load = *static_cast<FirstLoad*>(data);
  // The first window takes the view prepared ahead of it, whose about:blank
  // may finish only after the window's page was asked for.
  const char* uri = webkit_web_view_get_uri(view);
  if (!load.blank && uri != nullptr && std::string_view(uri) == "about:blank") return;
  end_first_load(*load.state, load.label);
}

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  auto& state = *static_cast<AppState*>(data);
  auto& windows = state.native->windows;
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (GTK_WIDGET(it->second.get()) == widget) {
      end_first_load(state, it->first);
      windows.erase(it);
      break;
    }
  }
  // The last window closed: the application asks to exit.
  if (windows.empty() && !state.exiting) request_exit(state, 0);
}

// The engine writes a download to its destination with this added, and
// renames it when it is complete.
constexpr std::string_view engine_partial_suffix = ".wkdownload";

std::optional<std::filesystem::path> download_file(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (destination == nullptr) return std::nullopt;
  g_autofree char* file = g_filename_from_uri(destination, nullptr, nullptr);
  if (file == nullptr) return std::nullopt;
  return std::filesystem::path(file);
}

// A download that cannot be saved is said on stderr, as the shell says what
// goes wrong: there is no other place where the user would learn of it.
void report_download_failure(WebKitDownload* download, std::string_view why) {
  std::string what;
  if (auto file = download_file(download)) {
    what = file->native();
  } else if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(request);
    what = uri != nullptr ? uri : "";
  }
  std::fprintf(stderr, "[shell] download failed: %s: %.*s\n", what.c_str(), static_cast<int>(why.size()), why.data());
}

// A page's download goes where a browser puts it: the user's download
// folder, under a name that no file there has yet. Nothing is replaced;
// without a folder, the download is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto& in_progress = static_cast<Native*>(data)->downloads_in_progress;
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  auto dir = download_dir(configured != nullptr ? std::optional<std::filesystem::path>(configured) : std::nullopt);
  if (!dir) {
    report_download_failure(download, dir.error().message);
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto file = unused_file_name(*dir, suggested_filename != nullptr ? suggested_filename : "",
                                     engine_partial_suffix.size(), in_progress);
  g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    report_download_failure(download, "cannot name the file " + file.native());
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  in_progress.insert(file);
  return TRUE;
}

// After "failed" too.
void on_download_finished(WebKitDownload* download, gpointer data) {
  if (auto file = download_file(download)) static_cast<Native*>(data)->downloads_in_progress.erase(*file);
}

// Cancelled here only, after saying why.
void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  report_download_failure(download, error != nullptr ? error->message : "unknown error");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer native) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), native);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), native);
}

void apply_proxy_plan(WebKitWebContext* context) {
  const auto plan = proxy_plan(base::process_env());
  if (!plan) return;
  std::vector<const char*> direct;
  for (const auto& host : plan->direct_hosts) direct.push_back(host.c_str());
  direct.push_back(nullptr);
  g_autoptr(WebKitNetworkProxySettings) settings = webkit_network_proxy_settings_new(
      plan->default_proxy ? plan->default_proxy->c_str() : nullptr, direct.data());
  for (const auto& [scheme, proxy] : plan->by_scheme)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), proxy.c_str());
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
}

// The engine's context, made on first use. Making it is a good part of the
// engine's start (it launches the network process), so an application that
// prepares its first view while it waits for something else (the shell, for
// its server) gets that work done during the wait; measured here, that
// brought the shell's start from about 1.29 to 1.03 times a bare web view's.
WebKitWebContext* web_context(AppState& state) {
  Native& native = *state.native;
  if (native.web_context) return native.web_context.get();
  // Nothing of a session may reach the disk: the page URL carries the
  // per-launch token, and the per-launch port makes every origin new anyway.
  native.web_context = gtk::adopt(webkit_web_context_new_ephemeral());
  WebKitWebContext* context = native.web_context.get();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, asset_scheme.data(), serve_asset, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.data());
  register_bridge(state, context);
  apply_proxy_plan(context);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &native);
  return context;
}

}  // namespace

Result<void> create_native(AppState& state) {
  state.native = std::unique_ptr<Native, void (*)(Native*)>(new Native, free_native);
  Native& native = *state.native;

  const Icon& icon = state.context.window_icon;
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // GdkPixbuf wants non-premultiplied RGBA rows, which is how the icon is
    // stored; the data is static, so nothing needs freeing.
    native.icon = gtk::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                      static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(native.icon.get());
  }
  return {};
}

void prepare_web_view(AppState& state) {
  Native& native = *state.native;
  if (native.warm_view || !native.windows.empty()) return;
  native.warm_view = new_view(web_context(state));
  webkit_web_view_load_uri(native.warm_view.get(), "about:blank");
}

Result<void> build_window(AppState& state, const WindowSpec& spec) {
  Native& native = *state.native;
  if (native.windows.contains(spec.label)) return fail("a window labelled \"" + spec.label + "\" already exists");

  GObjectPtr<WebKitWebView> view = native.warm_view ? std::move(native.warm_view) : new_view(web_context(state));

  label_view(view.get(), spec.label);
  auto window = gtk::sink(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_window_set_title(window.get(), spec.title.c_str());
  gtk_window_set_default_size(window.get(), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window.get()), GTK_WIDGET(view.get()));
  g_signal_connect(window.get(), "destroy", G_CALLBACK(on_window_destroyed), &state);

  const std::string uri = spec.external ? spec.url : std::string(asset_origin) + spec.url;
  g_signal_connect_data(view.get(), "load-changed", G_CALLBACK(on_load_changed),
                        new FirstLoad{&state, spec.label, uri == "about:blank"}, forget_first_load, GConnectFlags{});
  webkit_web_view_load_uri(view.get(), uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(window.get()));
  gtk_widget_grab_focus(GTK_WIDGET(view.get()));
  native.windows.emplace(spec.label, std::move(window));
  return {};
}

Result<void> navigate(AppState& state, std::string_view label, const std::string& url, bool external) {
  auto& windows = state.native->windows;
  const auto window = windows.find(label);
  if (window == windows.end()) return fail("no window labelled \"" + std::string(label) + "\"");
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window->second.get())));
  const std::string uri = external ? url : std::string(asset_origin) + url;
  webkit_web_view_load_uri(view, uri.c_str());
  return {};
}

GtkWindow* find_window(AppState& state, std::string_view label) {
  if (!state.native) return nullptr;
  const auto window = state.native->windows.find(label);
  return window == state.native->windows.end() ? nullptr : window->second.get();
}

void destroy_windows(AppState& state) {
  if (!state.native) return;
  auto windows = std::move(state.native->windows);
  state.native->windows.clear();
  for (auto& [label, window] : windows) gtk_widget_destroy(GTK_WIDGET(window.get()));
  state.native->warm_view.reset();
}

}  // namespace quorvel::toolkit::detail
