#include "toolkit/dialog.hpp"
#include "update/service/updater_service.hpp"

namespace quorvel::update {

void run_update_check(toolkit::AppHandle app) {
  const auto* updater = app.service<UpdaterService>();
  const auto* dialogs = app.service<toolkit::DialogService>();
  if (updater == nullptr || dialogs == nullptr) return;

  auto offer = updater->check(app);
  if (!offer || !*offer) return;

  const toolkit::MessageDialogSpec prompt{
      .title = "Update available",
      .message = "Quorvel " + (*offer)->version +
                 " is available.\n\nWould you like to update now? The app will restart to apply it.",
      .level = toolkit::MessageLevel::info,
      .ok_label = "Update",
      .cancel_label = "Later",
  };
  if (auto accepted = dialogs->ask(app, prompt); !accepted || !*accepted) return;

  if (auto installed = updater->download_and_install(**offer, {}); !installed) return;
  app.restart();
}

}  // namespace quorvel::update
