#pragma once
// Where an application's files are: the resource directory of the installed
// application and the per-user data directory. Plain rules over the
// environment, so they can be tested without a display.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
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

// The folder a page's downloads go to, made when missing: CONFIGURED (the
// user's download folder from the user-dirs file) when it is absolute and not
// the home directory itself, else the home directory's "Downloads". Fails
// when there is no home directory or the folder cannot be made.
Result<std::filesystem::path> download_dir(const std::optional<std::filesystem::path>& configured);

// A file in DIR named after SUGGESTED that does not exist yet: its last path
// component without leading dots ("download" when nothing is left), then
// "name (1).ext", "name (2).ext" ... An existing entry of any kind, a
// dangling link included, is never chosen. A name longer than DIR's file
// system takes, less SPARE bytes, loses the end of its stem (whole UTF-8
// characters) and keeps its extension. Nor is a name in IN_USE chosen.
std::filesystem::path unused_file_name(const std::filesystem::path& dir, std::string_view suggested,
                                       std::size_t spare = 0, const std::set<std::filesystem::path>& in_use = {});

}  // namespace quorvel::toolkit
