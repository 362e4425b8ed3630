#include "update/service/updater_service.hpp"

#include "update/module/load.hpp"

namespace quorvel::update {

Result<void> UpdaterService::setup(toolkit::AppHandle& app) {
  const nlohmann::json* updater = app.context().config.service("updater");
  if (updater == nullptr) return fail("the updater settings are missing");
  settings_ = TRY(read_settings(*updater));
  return {};
}

void UpdaterService::on_event(toolkit::AppHandle&, const toolkit::RunEvent& event) {
  if (event.kind != toolkit::RunEventKind::exit) return;
  if (const module::Functions* client = module::loaded_client()) client->abandon();
}

Result<std::optional<UpdateOffer>> UpdaterService::check(const toolkit::AppHandle& app) const {
  if (!settings_) return fail("the updater was not set up");
  // Without an endpoint there is nothing to ask, and no reason to load the
  // client.
  TRY(require_endpoints(*settings_));
  const Version running = TRY(parse_version(app.context().package.version));
  const module::Functions* client = TRY(module::client());
  return client->check(*settings_, running, app.context().config.identifier);
}

namespace {
nlohmann::json offer_json(const UpdateOffer& offer) {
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

std::optional<Result<nlohmann::json>> UpdaterService::invoke(toolkit::AppHandle& app,
                                                                       std::string_view command,
                                                                       const nlohmann::json&) {
  std::lock_guard guard(pending_lock);
  if (command == "check") {
    auto offer = check(app);
    if (!offer) return fail(offer.error());
    offer_ = std::move(*offer);
    package_.reset();
    return offer_ ? offer_json(*offer_) : nlohmann::json(nullptr);
  }
  if (command != "download" && command != "install" && command != "download_and_install") return std::nullopt;
  if (!offer_) return fail("no update offer: check first");
  // An offer exists only once the client has been loaded.
  auto client = module::client();
  if (!client) return fail(client.error());
  if (command == "download") {
    auto package = (*client)->download_and_verify(*offer_);
    if (!package) return fail(package.error());
    package_ = {*package, Discard{*client}};
    return nlohmann::json(nullptr);
  }
  if (command == "install") {
    if (!package_) return fail("no downloaded update: download first");
    if (auto done = (*client)->install(package_.release(), offer_->executable_path); !done) return fail(done.error());
    return nlohmann::json(nullptr);
  }
  if (auto done = (*client)->download_and_install(*offer_, {}); !done) return fail(done.error());
  return nlohmann::json(nullptr);
}

}  // namespace quorvel::update
