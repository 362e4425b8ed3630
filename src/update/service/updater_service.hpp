#pragma once
// The update client's face in the application: a toolkit service that reads
// the "updater" settings while the application is built, and the startup
// update check task.

#include <mutex>
#include <optional>

#include "toolkit/app.hpp"
#include "update/client.hpp"
#include "update/download.hpp"
#include "update/settings.hpp"

namespace quorvel::update {

class UpdaterService final : public toolkit::Service {
 public:
  std::string_view name() const override { return "updater"; }
  // Rejects unusable settings (an endpoint that is not https, say), which
  // makes building the application fail.
  Result<void> setup(toolkit::AppHandle& app) override;

  // A client with the built-in settings and the running version.
  Result<UpdateClient> obtain(const toolkit::AppHandle& app) const;

  // Pages' commands: "check" (the offer, or null), then "download" and
  // "install", or "download_and_install", all on the last offer checked.
  std::span<const std::string_view> commands() const override;
  std::optional<Result<nlohmann::json>> invoke(toolkit::AppHandle& app, std::string_view command,
                                                        const nlohmann::json& args) override;

 private:
  std::optional<UpdateSettings> settings_;
  std::mutex pending_lock;
  std::optional<UpdateOffer> offer_;
  std::optional<StagedPackage> package_;  // downloaded and verified, in its scratch folder
};

// Once per launch, in the background: check, ask the user, download, verify,
// install, restart. Every failure ends the task silently.
void run_update_check(toolkit::AppHandle app);

}  // namespace quorvel::update
