#pragma once
// Where an application's files are: the resource directory of the installed
// application and the per-user data directory. Plain rules over the
// environment, so they can be tested without a display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::toolkit {

struct ResourceDirInputs {
  std::filesystem::path executable;            // the running executable (canonical)
  std::optional<std::string> appdir;           // APPDIR, when running from an AppImage
  std::string product_name;                    // "Quorvel"
  std::optional<std::filesystem::path> build_tree;  // set for a build run from its build tree
};

// The Linux rules: beside the executable in ../lib/<product>, then the
// AppImage's usr/lib/<product>, then /usr/lib/<product>. A build that runs
// from its own build tree (BUILD/bin/<exe>) uses that tree.
std::filesystem::path resource_dir_for(const ResourceDirInputs& in);

// The same, for this process: fails only when the executable's own path
// cannot be read.
Result<std::filesystem::path> resource_dir(std::string_view product_name);

// XDG_DATA_HOME when absolute, else the home directory's .local/share; joined
// with IDENTIFIER. The home directory is HOME when set and not empty, else
// the user database's entry.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace quorvel::toolkit
