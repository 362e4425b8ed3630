#include "config/app_config.hpp"

#include "config/assets.hpp"
#include "config/build_settings.hpp"
#include "config/permissions.hpp"
#include "update/marker.hpp"
#include "update/semver.hpp"
#include "url/url.hpp"

namespace quorvel::config {

std::map<std::string, nlohmann::json, std::less<>> service_settings() {
  nlohmann::json endpoints = nlohmann::json::array();
  for (auto url : build::update_endpoints()) endpoints.push_back(std::string(url));
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(build::update_pubkey());
  std::map<std::string, nlohmann::json, std::less<>> services;
  services.emplace("updater", std::move(updater));
  return services;
}

Result<toolkit::Context> generate_context() {
  toolkit::Context context;
  auto& c = context.config;
  c.product_name = product_name;
  c.version = build::version();
  c.identifier = identifier;

  c.dev_url = "http://localhost:41777/";
  if (auto dev = url::parse(c.dev_url); !dev) return fail("development address: " + dev.error().message);
  c.frontend_dist = "../dist";
  c.with_global_script = false;

  c.services = service_settings();

  context.package.name = c.product_name;
  context.package.version = c.version;
  if (auto v = update::parse_version(c.version); !v) return fail("package version: " + v.error().message);
  context.package.authors = "you";
  context.package.description = "A desktop application on a native web-view toolkit";
  context.package.package_name = "app";

  context.bundle_type = [] { return std::string(update::kind_word(update::package_kind())); };
  context.permissions = built_in_permissions();
  context.window_icon = built_in_window_icon();
  context.assets = built_in_assets();
  return context;
}

}  // namespace quorvel::config
