/*
 * Takes one update from check to restart in a straight line: the updater service is asked for an
 * offer, the user is asked to accept it, and the download and installation then run behind a
 * progress window. Each step starts only when the one before it succeeded. A failure before the
 * user accepts goes to the log alone; one after that is shown in the window too.
 */
#include "toolkit/dialog.hpp"
#include "toolkit/progress_window.hpp"
#include "update/log.hpp"
#include "update/service/update_progress.hpp"
#include "update/service/updater_service.hpp"

namespace quorvel::update {
namespace {

// The shell's window, which the progress window belongs to.
constexpr const char* main_window = "main";

}  // namespace

void run_update_check(toolkit::AppHandle app) {
  const auto* updater = app.service<UpdaterService>();
  const auto* dialogs = app.service<toolkit::DialogService>();
  if (updater == nullptr || dialogs == nullptr) return;

  auto offer = updater->check(app);
  if (!offer) {
    log_event("the update check failed: " + offer.error().message);
    return;
  }
  // Two layers: the outer Result tells whether the check worked, the inner optional whether it
  // found an offer. The offer itself is therefore reached through (*offer)->.
  if (!*offer) {
    log_event("no update");
    return;
  }
  log_event((*offer)->version + " is available");

  const toolkit::MessageDialogSpec prompt{
      .title = "Update available",
      .message = app.context().config.product_name + " " + (*offer)->version +
                 " is available.\n\nWould you like to update now? The app will restart to apply it.",
      .level = toolkit::MessageLevel::info,
      .ok_label = "Update",
      .cancel_label = "Later",
  };
  auto accepted = dialogs->ask(app, prompt);
  if (!accepted) {
    log_event("the prompt could not be shown: " + accepted.error().message);
    return;
  }
  log_event(*accepted ? "the prompt was answered: Update" : "the prompt was answered: Later");
  if (!*accepted) return;

  // From here on the user waits for what they asked for: the window shows
  // how it goes, and a failure.
  const std::string& product = app.context().config.product_name;
  const std::string& version = (*offer)->version;
  // The report below holds window, product and version by reference. That works because it is
  // called on this thread, during download_and_install(), while all three are still in scope.
  const auto window = toolkit::ProgressWindow::open(app, progress_title(product), main_window,
                                                    progress_view(UpdateProgress{}, product, version));
  const ProgressReport report = [&](const UpdateProgress& progress) {
    window.show(progress_view(progress, product, version));
  };
  auto installed = updater->download_and_install(**offer, report);
  if (!installed) {
    log_event("the update failed: " + installed.error().message);
    window.show(failure_view(installed.error().message, product, app.context().package.version));
    return;
  }
  log_event((*offer)->version + " is installed; restarting");
  window.close();
  app.restart();
}

}  // namespace quorvel::update
