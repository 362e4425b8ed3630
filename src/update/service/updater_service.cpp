#include "update/service/updater_service.hpp"

#include "update/download_install.hpp"
#include "update/install.hpp"
#include "update/marker.hpp"

namespace quorvel::update {

Result<void> UpdaterService::setup(toolkit::AppHandle& app) {
  const nlohmann::json* updater = app.context().config.service("updater");
  if (updater == nullptr) return fail("the updater settings are missing");
  settings_ = TRY(read_settings(*updater));
  return {};
}

Result<UpdateClient> UpdaterService::obtain(const toolkit::AppHandle& app) const {
  if (!settings_) return fail("the updater was not set up");
  return UpdateClient::obtain(*settings_, TRY(parse_version(app.context().package.version)));
}

namespace {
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

std::span<const std::string_view> UpdaterService::commands() const {
  static constexpr std::string_view served[] = {"check", "download", "install", "download_and_install"};
  return served;
}

std::optional<Result<nlohmann::json>> UpdaterService::invoke(toolkit::AppHandle& app,
                                                                       std::string_view command,
                                                                       const nlohmann::json&) {
  std::lock_guard guard(pending_lock);
  if (command == "check") {
    auto client = obtain(app);
    if (!client) return fail(client.error());
    auto offer = client->check();
    if (!offer) return fail(offer.error());
    offer_ = std::move(*offer);
    package_.reset();
    return offer_ ? offer_json(*offer_) : nlohmann::json(nullptr);
  }
  if (command != "download" && command != "install" && command != "download_and_install") return std::nullopt;
  if (!offer_) return fail("no update offer: check first");
  if (command == "download") {
    auto package = download_and_verify(*offer_, ignore_chunk, ignore_finish);
    if (!package) return fail(package.error());
    package_ = std::move(*package);
    return nlohmann::json(nullptr);
  }
  if (command == "install") {
    if (!package_) return fail("no downloaded update: download first");
    StagedPackage package = std::move(*package_);
    package_.reset();
    if (auto done = install(std::move(package), offer_->executable_path, package_kind()); !done) return fail(done.error());
    return nlohmann::json(nullptr);
  }
  if (auto done = download_and_install(*offer_, ignore_chunk, ignore_finish); !done) return fail(done.error());
  return nlohmann::json(nullptr);
}

}  // namespace quorvel::update
