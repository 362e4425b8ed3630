/*
 * Shows message boxes and file choosers on the GTK main thread and hands the user's answer to a
 * blocked calling thread. A page's command enters at invoke(), which turns its JSON arguments into
 * a spec for ask() or choose_files(). Both refuse the main thread, have the dialog built there
 * through app.invoke(), and then block on the future that comes back. The dialog's signal handlers
 * fulfil the matching promise.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "toolkit/bridge.hpp"
#include "toolkit/dialog.hpp"
#include "toolkit/task_pool.hpp"

namespace quorvel::toolkit {
namespace {

// One answer per dialog, whichever way it ends: a response, a delete event
// (GTK reports Escape as one) or the window being destroyed. The destroy
// handler's closure owns it.
template <class T>
struct Pending {
  std::promise<T> promise;
  bool answered = false;
  void answer(T value) {
    // A button press gets here twice: on_response answers, then its gtk_widget_destroy() runs
    // on_destroy. A second set_value() would throw, so the first answer stands.
    if (answered) return;
    answered = true;
    promise.set_value(std::move(value));
  }
};
using PendingAnswer = Pending<bool>;
using PendingFiles = Pending<std::vector<std::string>>;

template <class T>
void free_pending(gpointer data, GClosure*) {
  delete static_cast<Pending<T>*>(data);
}

// Every response but OK counts as false. The answer must come before the destroy, which runs
// on_destroy with its own false and may free the pending object.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<PendingAnswer*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Covers a dialog destroyed without a response. Deleting an unanswered promise would make the
// waiting get() throw instead.
void on_destroy(GtkWidget*, gpointer data) { static_cast<PendingAnswer*>(data)->answer(false); }


GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::warning: return GTK_MESSAGE_WARNING;
    case MessageLevel::error: return GTK_MESSAGE_ERROR;
    case MessageLevel::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Main thread: shows the dialog; the answer comes later.
std::future<bool> show(const MessageDialogSpec& spec) {
  auto* pending = new PendingAnswer;
  std::future<bool> answer = pending->promise.get_future();
  // Title and message go through "%s", so a percent sign in them is shown as text and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(spec.level), GTK_BUTTONS_NONE,
                                             "%s", spec.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
  // Without a cancel label there is one button, yet Escape or closing the window still answers
  // false.
  if (!spec.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Response first, destroy last: the destroy handler owns the pending answer.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  // Only this connection carries free_pending; the response connection shares the pointer without
  // owning it, so it is deleted once.
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), pending, free_pending<bool>, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return answer;
}

void on_files_response(GtkDialog* dialog, gint response, gpointer data) {
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to the caller: each name is copied first, then both are
    // freed.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  static_cast<PendingFiles*>(data)->answer(std::move(chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// An empty list stands for no choice, as it does for a cancelled response.
void on_files_destroy(GtkWidget*, gpointer data) { static_cast<PendingFiles*>(data)->answer({}); }


// Main thread, as show().
std::future<std::vector<std::string>> show_file_chooser(const DialogService::FileDialogSpec& spec) {
  auto* pending = new PendingFiles;
  auto chosen = pending->promise.get_future();
  // Save wins over directory when both are set.
  const GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.empty() ? nullptr : spec.title.c_str(), nullptr, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL,
                                                  spec.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // GTK does not allow multiple selection in save mode, so the flag is dropped there.
  gtk_file_chooser_set_select_multiple(chooser, spec.multiple && !spec.save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!spec.default_path.empty()) {
    // A save suggests a name for a file that need not exist yet; an open selects an existing one.
    if (spec.save) gtk_file_chooser_set_current_name(chooser, spec.default_path.c_str());
    else gtk_file_chooser_set_filename(chooser, spec.default_path.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_files_response), pending);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_files_destroy), pending, free_pending<std::vector<std::string>>,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  return chosen;
}

// An unknown kind falls back to info and is not an error.
MessageLevel level_of(std::string_view kind) {
  if (kind == "warning") return MessageLevel::warning;
  if (kind == "error") return MessageLevel::error;
  return MessageLevel::info;
}

// The main thread runs the dialogs: it must not wait for one.
Result<void> off_the_main_thread(const AppHandle& app, std::string_view call) {
  if (app.on_main_thread())
    return fail("DialogService::" + std::string(call) +
                " waits for the user's answer and cannot be called on the main thread, which shows the dialog");
  return {};
}

// The caller waits for the user without holding a worker of the pool.
template <class T>
T wait_for_user(std::future<T>& answer) {
  // A named object, so it lasts until get() has returned; a temporary would be gone before the
  // wait began.
  TaskPool::Waiting waiting;
  return answer.get();
}

}  // namespace

Result<std::vector<std::string>> DialogService::choose_files(const AppHandle& app, const FileDialogSpec& spec) const {
  TRY(off_the_main_thread(app, "choose_files"));
  // app.invoke() yields the future once the dialog is up; the user's answer is waited for
  // separately. The spec can be captured by reference because this call outlasts the lambda.
  auto chosen = app.invoke([&spec] { return show_file_chooser(spec); });
  return wait_for_user(chosen);
}

std::span<const std::string_view> DialogService::commands() const {
  // Static, because the returned span points into it after the call ends.
  static constexpr std::string_view served[] = {"message", "open", "save"};
  return served;
}

// An empty optional means the command is not one of this service's; a failure inside it means the
// command was recognised but could not be carried out.
std::optional<Result<nlohmann::json>> DialogService::invoke(AppHandle& app, std::string_view command,
                                                            const nlohmann::json& args) {
  if (command == "message") {
    MessageDialogSpec spec{.title = string_arg(args, "title"),
                           .message = string_arg(args, "message"),
                           .level = level_of(string_arg(args, "kind", "info")),
                           .ok_label = string_arg(args, "okLabel", "OK"),
                           .cancel_label = string_arg(args, "cancelLabel")};
    auto answer = ask(app, spec);
    if (!answer) return fail(answer.error());
    return nlohmann::json(*answer);
  }
  if (command == "open" || command == "save") {
    FileDialogSpec spec{.title = string_arg(args, "title"),
                        .save = command == "save",
                        .directory = bool_arg(args, "directory"),
                        .multiple = bool_arg(args, "multiple"),
                        .default_path = string_arg(args, "defaultPath")};
    auto chosen = choose_files(app, spec);
    if (!chosen) return fail(chosen.error());
    // Cancelling gives the page null, not an error.
    if (chosen->empty()) return nlohmann::json(nullptr);
    // The shape follows the request, not the count: one file picked with multiple set gives
    // ["/a"], without it "/a". A save gives a single string even if multiple was set.
    if (spec.multiple && !spec.save) return nlohmann::json(*chosen);
    return nlohmann::json(chosen->front());
  }
  return std::nullopt;
}

Result<bool> DialogService::ask(const AppHandle& app, const MessageDialogSpec& spec) const {
  TRY(off_the_main_thread(app, "ask"));
  auto answer = app.invoke([&spec] { return show(spec); });
  return wait_for_user(answer);
}

}  // namespace quorvel::toolkit
