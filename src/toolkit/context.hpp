#pragma once
// The configuration context: everything an application is built from,
// assembled once at start and read-only afterwards. Plain data; no GTK here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/acl.hpp"
#include "toolkit/assets.hpp"

namespace quorvel::toolkit {

// A raw picture: rows top to bottom, 4 bytes a pixel (R, G, B, A), alpha not
// premultiplied.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// Fields that nothing reads at run time (authors, description and
// package_name here; dev_url, frontend_dist and with_global_script in
// AppConfig) are kept because the configuration's format has them: the
// front-end folder, for one, is compiled into the program by
// config/assets.cmake.
struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text, checked while assembling
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;       // development address; parsed while assembling
  std::string frontend_dist; // front-end folder, relative to config/
  bool with_global_script = false;
  // Service settings by service name; the update client reads "updater".
  std::map<std::string, nlohmann::json, std::less<>> services;

  const nlohmann::json* service(std::string_view name) const {
    auto it = services.find(name);
    return it == services.end() ? nullptr : &it->second;
  }
};

struct Context {
  AppConfig config;
  // The kind of package the program was installed from ("appimage", "deb",
  // ...), read when asked.
  std::function<std::string()> bundle_type;
  PackageInfo package;
  PermissionTable permissions;
  AssetSet assets;
  Icon window_icon;
};

}  // namespace quorvel::toolkit
