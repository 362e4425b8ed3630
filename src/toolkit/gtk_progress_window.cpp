#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "toolkit/app_state.hpp"
#include "toolkit/gtk_native.hpp"
#include "toolkit/progress_window.hpp"

namespace quorvel::toolkit {

struct ProgressWidgets;

// Between the callers and the window. The widgets are the main thread's.
struct ProgressWindow::Shared {
  std::mutex lock;
  ProgressView latest;                 // guarded by lock
  std::uint64_t given = 0;             // guarded by lock: views given so far
  ProgressWidgets* widgets = nullptr;  // main thread: the open window, if any
};

namespace {

// A view is taken this often; a download reports every chunk it receives.
constexpr guint refresh_interval_ms = 100;

}  // namespace

// Main thread: one open window. The window's destroy handler owns it.
struct ProgressWidgets {
  std::shared_ptr<ProgressWindow::Shared> shared;
  GtkWidget* window = nullptr;
  GtkWidget* headline = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* close = nullptr;
  guint refresh = 0;
  std::uint64_t shown = 0;
  bool pulsing = false;
  bool failed = false;

  ProgressWidgets() = default;
  ProgressWidgets(const ProgressWidgets&) = delete;
  ProgressWidgets& operator=(const ProgressWidgets&) = delete;
  ~ProgressWidgets() {
    if (refresh != 0) g_source_remove(refresh);
  }
};

namespace {

void apply(ProgressWidgets& w, const ProgressView& view) {
  gtk_label_set_text(GTK_LABEL(w.headline), view.headline.c_str());
  gtk_label_set_text(GTK_LABEL(w.detail), view.detail.c_str());
  gtk_widget_set_visible(w.detail, !view.detail.empty());
  if (view.failed) {
    w.failed = true;
    gtk_widget_hide(w.bar);
    gtk_widget_show(w.close);
    gtk_widget_grab_focus(w.close);
    // Shown again if it was put away while the work went on.
    gtk_window_present(GTK_WINDOW(w.window));
    return;
  }
  w.pulsing = !view.fraction;
  if (view.fraction) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), std::clamp(*view.fraction, 0.0, 1.0));
}

// Takes the latest view, if it is new.
void refresh(ProgressWidgets& w) {
  std::optional<ProgressView> view;
  {
    std::lock_guard guard(w.shared->lock);
    if (w.shared->given != w.shown) {
      view = w.shared->latest;
      w.shown = w.shared->given;
    }
  }
  if (view) apply(w, *view);
}

// The refresh timer's: pulses the bar of unknown progress, too.
gboolean on_refresh(gpointer data) {
  auto& w = *static_cast<ProgressWidgets*>(data);
  refresh(w);
  if (w.failed) {
    w.refresh = 0;
    return G_SOURCE_REMOVE;
  }
  if (w.pulsing) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w.bar));
  return G_SOURCE_CONTINUE;
}

// While the work goes on, closing only puts the window away: the work goes
// on, and a failure shows it again. A failure's window closes.
void dismiss(ProgressWidgets& w) {
  if (w.failed) gtk_widget_destroy(w.window);
  else gtk_widget_hide(w.window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  dismiss(*static_cast<ProgressWidgets*>(data));
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  dismiss(*static_cast<ProgressWidgets*>(data));
  return TRUE;
}

void on_close_clicked(GtkButton*, gpointer data) { gtk_widget_destroy(static_cast<ProgressWidgets*>(data)->window); }

void on_destroy(GtkWidget*, gpointer data) { static_cast<ProgressWidgets*>(data)->shared->widgets = nullptr; }

void free_widgets(gpointer data, GClosure*) { delete static_cast<ProgressWidgets*>(data); }

GtkWidget* left_label() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  return label;
}

void build(detail::AppState& state, std::shared_ptr<ProgressWindow::Shared> shared, const std::string& title,
           const std::string& parent_label) {
  auto* w = new ProgressWidgets;
  w->shared = std::move(shared);
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_default_size(window, 380, -1);
  if (GtkWindow* parent = detail::find_window(state, parent_label)) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  gtk_container_set_border_width(GTK_CONTAINER(window), 18);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  w->headline = left_label();
  w->bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(w->bar), 0.1);
  w->detail = left_label();
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  w->close = gtk_button_new_with_mnemonic("_Close");
  gtk_container_add(GTK_CONTAINER(buttons), w->close);
  for (GtkWidget* part : {w->headline, w->bar, w->detail, buttons})
    gtk_box_pack_start(GTK_BOX(column), part, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  gtk_widget_show_all(w->window);
  gtk_widget_hide(w->close);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w);
  g_signal_connect(w->close, "clicked", G_CALLBACK(on_close_clicked), w);
  // Last: the destroy handler owns W.
  g_signal_connect_data(w->window, "destroy", G_CALLBACK(on_destroy), w, free_widgets, GConnectFlags(0));
  w->shared->widgets = w;

  on_refresh(w);
  if (!w->failed) w->refresh = g_timeout_add(refresh_interval_ms, on_refresh, w);
  gtk_window_present(window);
}

}  // namespace

ProgressWindow ProgressWindow::open(const AppHandle& app, std::string title, std::string parent_label,
                                    ProgressView view) {
  auto shared = std::make_shared<Shared>();
  shared->latest = std::move(view);
  shared->given = 1;
  app.post([app, shared, title = std::move(title), parent_label = std::move(parent_label)] {
    build(*app.state_, shared, title, parent_label);
  });
  return ProgressWindow(app, std::move(shared));
}

void ProgressWindow::show(ProgressView view) const {
  bool new_step = false;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->latest.failed) return;
    new_step = view.headline != shared_->latest.headline;
    shared_->latest = std::move(view);
    ++shared_->given;
  }
  // A new step is shown at once, even one that ends a moment later (an
  // installation, then the restart); the counts wait for the next refresh.
  if (new_step) {
    app_.post([shared = shared_] {
      if (shared->widgets != nullptr && !shared->widgets->failed) refresh(*shared->widgets);
    });
  }
}

void ProgressWindow::close() const {
  app_.post([shared = shared_] {
    if (shared->widgets != nullptr) gtk_widget_destroy(shared->widgets->window);
  });
}

}  // namespace quorvel::toolkit
