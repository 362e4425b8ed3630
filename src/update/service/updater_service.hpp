#pragma once
// The update client's face in the application: a toolkit service that reads
// the "updater" settings while the application is built, and the startup
// update check task.

#include <optional>

#include "toolkit/app.hpp"
#include "update/client.hpp"
#include "update/settings.hpp"

namespace quorvel::update {

class UpdaterService final : public toolkit::Service {
 public:
  std::string_view name() const override { return "updater"; }
  // Rejects unusable settings (an endpoint that is not https, say), which
  // makes building the application fail.
  toolkit::Result<void> setup(toolkit::AppHandle& app) override;

  // A client with the built-in settings and the running version.
  Result<UpdateClient> obtain(const toolkit::AppHandle& app) const;

 private:
  std::optional<UpdateSettings> settings_;
};

// Once per launch, in the background: check, ask the user, download, verify,
// install, restart. Every failure ends the task silently.
void run_update_check(toolkit::AppHandle app);

}  // namespace quorvel::update
