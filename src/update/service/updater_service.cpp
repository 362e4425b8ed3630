/*
 * Ties the settings, the captured start state and the update helper together for two users. The
 * startup task calls check() and download_and_install() and carries the offer itself; pages go
 * through invoke(), which remembers the last offer and whether its package was downloaded. setup()
 * has to run before either, since the settings and the helper are empty until then.
 */
#include "update/service/updater_service.hpp"

#include "base/start.hpp"
#include "update/log.hpp"

namespace quorvel::update {

UpdaterService::UpdaterService() : start_(capture_start_state()) { switch_log(start_.log); }

// Bad or missing settings fail the setup, but an executable that cannot be found does not: the
// reason is kept in no_helper_, and helper() returns it when an update is asked for.
Result<void> UpdaterService::setup(toolkit::AppHandle& app) {
  const nlohmann::json* updater = app.context().config.service("updater");
  if (updater == nullptr) return fail("the updater settings are missing");
  settings_ = TRY(read_settings(*updater));
  // Found from this program's own executable, never from the environment.
  if (const auto& executable = base::start_snapshot().executable)
    helper_ = std::make_unique<UpdateHelper>(UpdateHelper::beside(executable->parent_path()));
  else
    no_helper_ = Error{"the update helper cannot be found: " + executable.error().message};
  return {};
}

void UpdaterService::on_event(toolkit::AppHandle&, const toolkit::RunEvent& event) {
  if (event.kind != toolkit::RunEventKind::exit) return;
  if (helper_) helper_->shut_down();
}

Result<UpdateHelper*> UpdaterService::helper() const {
  if (!helper_) return fail(no_helper_.value_or(Error{"the updater was not set up"}));
  return helper_.get();
}

Result<std::optional<UpdateOffer>> UpdaterService::check(const toolkit::AppHandle& app) const {
  if (!settings_) return fail("the updater was not set up");
  // Without an endpoint there is nothing to ask, and no reason to start the
  // helper.
  TRY(require_endpoints(*settings_));
  // Parsed before the helper is fetched, so a package version that is not a valid SemVer fails
  // here without starting a process.
  const Version running = TRY(parse_version(app.context().package.version));
  auto* helper = TRY(this->helper());
  auto offer = TRY(helper->check({.settings = *settings_,
                                  .running = running.text(),
                                  .product = app.context().config.identifier,
                                  .start = start_}));
  // The package is checked against this program's own key, whatever came
  // back.
  if (offer) offer->settings = *settings_;
  return offer;
}

Result<void> UpdaterService::download_and_install(const UpdateOffer& offer, const ProgressReport& report) const {
  auto* helper = TRY(this->helper());
  return helper->download_and_install(offer, report);
}

namespace {
nlohmann::json offer_json(const UpdateOffer& offer) {
  // A missing date or body is sent as null, so the keys are there in each offer.
  return {{"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", offer.date ? nlohmann::json(*offer.date) : nlohmann::json(nullptr)},
          {"body", offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr)},
          {"rawJson", offer.manifest}};
}
}  // namespace

std::span<const std::string_view> UpdaterService::commands() const {
  static constexpr std::string_view served[] = {"check", "download", "install", "download_and_install"};
  return served;
}

std::optional<Result<nlohmann::json>> UpdaterService::invoke(toolkit::AppHandle& app, std::string_view command,
                                                             const nlohmann::json&) {
  // Held for the whole command, a download included, so the offer cannot be replaced while it is
  // being worked on; a second command waits.
  std::lock_guard guard(pending_lock);
  if (command == "check") {
    auto offer = check(app);
    if (!offer) return fail(offer.error());
    // A kept package belongs to the previous offer, so it goes before that offer is replaced. This
    // comes after the test for failure: a failed check leaves the old offer and its package
    // usable.
    if (std::exchange(downloaded_, false))
      if (auto* helper = helper_.get()) (void)helper->discard();
    offer_ = std::move(*offer);
    return offer_ ? offer_json(*offer_) : nlohmann::json(nullptr);
  }
  // nullopt says that the command is not one of ours, unlike a failure, which is the answer to one
  // that is.
  if (command != "download" && command != "install" && command != "download_and_install") return std::nullopt;
  if (!offer_) return fail("no update offer: check first");
  auto helper = this->helper();
  if (!helper) return fail(helper.error());
  if (command == "download") {
    // Cleared first, so that after a failed download "install" is refused.
    downloaded_ = false;
    if (auto done = (*helper)->download(*offer_); !done) return fail(done.error());
    downloaded_ = true;
    return nlohmann::json(nullptr);
  }
  if (command == "install") {
    // The flag is cleared before the attempt, so a failed install needs a new download before the
    // next one.
    if (!std::exchange(downloaded_, false)) return fail("no downloaded update: download first");
    if (auto done = (*helper)->install(); !done) return fail(done.error());
    return nlohmann::json(nullptr);
  }
  if (auto done = (*helper)->download_and_install(*offer_, {}); !done) return fail(done.error());
  return nlohmann::json(nullptr);
}

}  // namespace quorvel::update
