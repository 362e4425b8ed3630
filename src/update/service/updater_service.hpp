#pragma once
// The update client's face in the application: a toolkit service that reads
// the "updater" settings while the application is built, and the startup
// update check task. The client itself is a module of its own
// (update/module/), loaded when an update is first checked for.

#include <memory>
#include <mutex>
#include <optional>

#include "toolkit/app.hpp"
#include "update/client.hpp"
#include "update/install.hpp"
#include "update/module/interface.hpp"
#include "update/settings.hpp"

namespace quorvel::update {

class UpdaterService final : public toolkit::Service {
 public:
  std::string_view name() const override { return "updater"; }
  // Rejects unusable settings (an endpoint that is not https, say), which
  // makes building the application fail.
  Result<void> setup(toolkit::AppHandle& app) override;
  // At exit, the scratch folder of a download that has not been installed
  // goes: the worker that holds it ends with the process.
  void on_event(toolkit::AppHandle& app, const toolkit::RunEvent& event) override;

  // Asks the built-in endpoints for an offer newer than the running version.
  Result<std::optional<UpdateOffer>> check(const toolkit::AppHandle& app) const;

  // Pages' commands: "check" (the offer, or null), then "download" and
  // "install", or "download_and_install", all on the last offer checked.
  std::span<const std::string_view> commands() const override;
  std::optional<Result<nlohmann::json>> invoke(toolkit::AppHandle& app, std::string_view command,
                                                        const nlohmann::json& args) override;

 private:
  // A package downloaded and verified, in its scratch folder, until it is
  // installed or replaced.
  struct Discard {
    const module::Functions* client;
    void operator()(StagedPackage* package) const { client->discard(package); }
  };

  std::optional<UpdateSettings> settings_;
  std::mutex pending_lock;
  std::optional<UpdateOffer> offer_;
  std::unique_ptr<StagedPackage, Discard> package_{nullptr, Discard{nullptr}};
};

// Once per launch, in the background: check, ask the user, download, verify,
// install, restart. A failure before the prompt ends the task silently; after
// "Update", the progress window shows the work and any failure.
void run_update_check(toolkit::AppHandle app);

}  // namespace quorvel::update
