#include "toolkit/dialog.hpp"
#include "update/log.hpp"
#include "update/module/load.hpp"
#include "update/service/updater_service.hpp"

namespace quorvel::update {

void run_update_check(toolkit::AppHandle app) {
  const auto* updater = app.service<UpdaterService>();
  const auto* dialogs = app.service<toolkit::DialogService>();
  if (updater == nullptr || dialogs == nullptr) return;

  auto offer = updater->check(app);
  if (!offer) {
    log_event("the update check failed: " + offer.error().message);
    return;
  }
  if (!*offer) {
    log_event("no update");
    return;
  }
  log_event((*offer)->version + " is available");

  const toolkit::MessageDialogSpec prompt{
      .title = "Update available",
      .message = "Quorvel " + (*offer)->version +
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

  auto client = module::client();
  if (!client) {
    log_event("the update failed: " + client.error().message);
    return;
  }
  if (auto installed = (*client)->download_and_install(**offer); !installed) {
    log_event("the update failed: " + installed.error().message);
    return;
  }
  log_event((*offer)->version + " is installed; restarting");
  app.restart();
}

}  // namespace quorvel::update
