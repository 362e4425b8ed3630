#include "update/service/updater_service.hpp"

#include "update/download_install.hpp"
#include "update/install.hpp"

namespace quorvel::update {

toolkit::Result<void> UpdaterService::setup(toolkit::AppHandle& app) {
  const nlohmann::json* updater = app.context().config.service("updater");
  if (updater == nullptr) return toolkit::fail("the updater settings are missing");
  auto settings = read_settings(*updater);
  if (!settings) return toolkit::fail(settings.error().message);
  settings_ = std::move(*settings);
  return {};
}

Result<UpdateClient> UpdaterService::obtain(const toolkit::AppHandle& app) const {
  if (!settings_) return std::unexpected(Error{"the updater was not set up"});
  auto running = parse_version(app.context().package.version);
  if (!running) return std::unexpected(Error{running.error()});
  return UpdateClient::obtain(*settings_, std::move(*running));
}

namespace {
toolkit::Result<nlohmann::json> failed(const Error& error) { return toolkit::fail(error.message); }

nlohmann::json offer_json(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", offer.date ? nlohmann::json(*offer.date) : nlohmann::json(nullptr)},
          {"body", offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr)},
          {"rawJson", offer.manifest}};
}

void ignore_chunk(std::size_t, std::optional<std::uint64_t>) {}
void ignore_finish() {}
}  // namespace

std::optional<toolkit::Result<nlohmann::json>> UpdaterService::invoke(toolkit::AppHandle& app,
                                                                       std::string_view command,
                                                                       const nlohmann::json&) {
  std::lock_guard guard(pending_lock);
  if (command == "check") {
    auto client = obtain(app);
    if (!client) return failed(client.error());
    auto offer = client->check();
    if (!offer) return failed(offer.error());
    offer_ = std::move(*offer);
    package_.reset();
    return offer_ ? offer_json(*offer_) : nlohmann::json(nullptr);
  }
  if (command != "download" && command != "install" && command != "download_and_install") return std::nullopt;
  if (!offer_) return toolkit::fail("no update offer: check first");
  if (command == "download") {
    auto package = download_and_verify(*offer_, ignore_chunk, ignore_finish);
    if (!package) return failed(package.error());
    package_ = std::move(*package);
    return nlohmann::json(nullptr);
  }
  if (command == "install") {
    if (!package_) return toolkit::fail("no downloaded update: download first");
    if (auto done = install(package_->bytes(), offer_->executable_path, package_kind()); !done) return failed(done.error());
    package_.reset();
    return nlohmann::json(nullptr);
  }
  if (auto done = download_and_install(*offer_, ignore_chunk, ignore_finish); !done) return failed(done.error());
  return nlohmann::json(nullptr);
}

}  // namespace quorvel::update
