#pragma once
// The update client's face in the application: a toolkit service that reads
// the "updater" settings while the application is built, and the startup
// update check task. The client itself runs in the update helper, a process
// of its own (update_helper.hpp), started when an update is first checked
// for.

#include <memory>
#include <mutex>
#include <optional>

#include "toolkit/app.hpp"
#include "update/client.hpp"
#include "update/progress.hpp"
#include "update/service/update_helper.hpp"
#include "update/settings.hpp"
#include "update/start_state.hpp"

namespace quorvel::update {

class UpdaterService final : public toolkit::Service {
 public:
  // Captures the program's start state: to be made while the program has its
  // main thread only, before the toolkit starts.
  UpdaterService();

  std::string_view name() const override { return "updater"; }
  // Rejects unusable settings (an endpoint that is not https, say), which
  // makes building the application fail.
  Result<void> setup(toolkit::AppHandle& app) override;
  // At exit the helper is ended; it removes the scratch folder of a download
  // that has not been installed.
  void on_event(toolkit::AppHandle& app, const toolkit::RunEvent& event) override;

  // Asks the built-in endpoints for an offer newer than the running version.
  Result<std::optional<UpdateOffer>> check(const toolkit::AppHandle& app) const;
  // An accepted offer downloaded, verified and installed; REPORT (if any) is
  // told how far it has got, on the calling thread.
  Result<void> download_and_install(const UpdateOffer& offer, const ProgressReport& report) const;

  // Pages' commands: "check" (the offer, or null), then "download" and
  // "install", or "download_and_install", all on the last offer checked.
  std::span<const std::string_view> commands() const override;
  std::optional<Result<nlohmann::json>> invoke(toolkit::AppHandle& app, std::string_view command,
                                               const nlohmann::json& args) override;

 private:
  Result<UpdateHelper*> helper() const;

  const StartState start_;
  std::optional<UpdateSettings> settings_;
  std::unique_ptr<UpdateHelper> helper_;
  std::optional<Error> no_helper_;
  std::mutex pending_lock;
  std::optional<UpdateOffer> offer_;
  bool downloaded_ = false;  // the helper keeps a package of offer_
};

// Once per launch, in the background: check, ask the user, download, verify,
// install, restart. A failure before the prompt ends the task silently; after
// "Update", the progress window shows the work and any failure.
void run_update_check(toolkit::AppHandle app);

}  // namespace quorvel::update
