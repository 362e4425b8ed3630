#pragma once
// Declarations shared by the toolkit's GTK/WebKit sources.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "toolkit/app_state.hpp"

namespace quorvel::toolkit::detail {

// Registers the command bridge's scheme with CONTEXT.
void register_bridge(AppState& state, WebKitWebContext* context);

// Main thread: the window labelled LABEL, or null.
GtkWindow* find_window(AppState& state, std::string_view label);

// Tells the bridge which window a web view belongs to.
void label_view(WebKitWebView* view, const std::string& label);

}  // namespace quorvel::toolkit::detail
