#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "toolkit/dialog.hpp"

namespace quorvel::toolkit {
namespace {

// One answer per dialog, whichever way it ends: a response, a delete event
// (GTK reports Escape as one) or the window being destroyed.
struct PendingAnswer {
  std::promise<bool> promise;
  bool answered = false;
  void answer(bool yes) {
    if (answered) return;
    answered = true;
    promise.set_value(yes);
  }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<PendingAnswer*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<PendingAnswer*>(data)->answer(false); }

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); }

GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::warning: return GTK_MESSAGE_WARNING;
    case MessageLevel::error: return GTK_MESSAGE_ERROR;
    case MessageLevel::info: break;
  }
  return GTK_MESSAGE_INFO;
}

void show(const MessageDialogSpec& spec, PendingAnswer* pending) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(spec.level), GTK_BUTTONS_NONE,
                                             "%s", spec.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
  if (!spec.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Response first, destroy last: the destroy handler owns the pending answer.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), pending, free_pending, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

bool DialogService::ask(const AppHandle& app, const MessageDialogSpec& spec) const {
  auto* pending = new PendingAnswer;
  std::future<bool> answer = pending->promise.get_future();
  app.post([spec, pending] { show(spec, pending); });
  return answer.get();
}

}  // namespace quorvel::toolkit
