#include "update/service/updater_service.hpp"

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

}  // namespace quorvel::update
