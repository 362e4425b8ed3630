/*
 * Works out directories and download file names from the environment, the file system and the
 * arguments, keeping no state between calls. resource_dir gathers the facts about this process and
 * hands them to resource_dir_for, which applies the rules to its inputs alone. File-system calls
 * take an error_code, so a failed check selects a fallback or becomes an error Result instead of
 * throwing. unused_file_name only picks a path and creates nothing, whereas download_dir makes its
 * folder.
 */
#include "toolkit/dirs.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace quorvel::toolkit {

namespace fs = std::filesystem;

namespace {

using base::env;

#ifdef QUORVEL_BUILD_TREE
constexpr const char* build_tree_dir = QUORVEL_BUILD_TREE;
#else
constexpr const char* build_tree_dir = nullptr;
#endif

}  // namespace

fs::path resource_dir_for(const ResourceDirInputs& in) {
  const fs::path exe_dir = in.executable.parent_path();
  if (in.build_tree) {
    std::error_code ec;
    // equivalent gives false on an error, so a build tree that is gone falls through to the
    // installed locations.
    if (fs::equivalent(exe_dir, *in.build_tree / "bin", ec)) return *in.build_tree;
  }
  std::error_code ec;
  const fs::path beside = exe_dir / "../lib" / in.product_name;
  if (fs::exists(beside, ec)) {
    if (auto canonical = fs::canonical(beside, ec); !ec) return canonical;
  }
  if (in.appdir) return fs::path(*in.appdir) / "usr/lib" / in.product_name;
  return fs::path("/usr/lib") / in.product_name;
}

Result<fs::path> resource_dir(std::string_view product_name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("could not read the executable path: " + ec.message());
  ResourceDirInputs in{.executable = exe, .appdir = std::nullopt, .product_name = std::string(product_name),
                       .build_tree = std::nullopt};
  // APPDIR counts only when APPIMAGE is set too.
  if (env("APPIMAGE")) in.appdir = env("APPDIR");
  if (build_tree_dir != nullptr) in.build_tree = fs::path(build_tree_dir);
  return resource_dir_for(in);
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / identifier;
  auto home = base::home_dir();
  if (!home) return fail("could not determine the home directory");
  return *home / ".local/share" / identifier;
}

Result<fs::path> download_dir(const std::optional<fs::path>& configured) {
  auto home = base::home_dir();
  if (!home) return fail("could not determine the home directory");
  std::error_code ec;
  fs::path dir = *home / "Downloads";
  // A configured folder that does not exist yet makes equivalent report an error and return false,
  // so it is accepted here and created below.
  if (configured && configured->is_absolute() && !fs::equivalent(*configured, *home, ec)) dir = *configured;
  ec.clear();
  fs::create_directories(dir, ec);
  // The folder's presence decides, not the error from creating it.
  if (!fs::is_directory(dir, ec)) return fail("cannot make the download folder " + dir.native());
  return dir;
}

fs::path unused_file_name(const fs::path& dir, std::string_view suggested, std::size_t spare,
                          const std::set<fs::path>& in_use) {
  std::string name(suggested.substr(suggested.find_last_of('/') + 1));
  // A name made only of dots is erased whole, as npos then serves as the count. Otherwise the
  // first character is no dot, so the stem below is never empty.
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) name = "download";
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const std::size_t longest = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  // With a 255-byte maximum and a spare of 5, names may take 250 bytes. The floor of 16 leaves
  // room for the longest suffix, " (4294967295)" at 13 bytes, so the subtractions in fitted cannot
  // wrap.
  const std::size_t limit = longest > spare + 16 ? longest - spare : 16;
  // The stem gives way first; an "extension" that leaves no room for any of
  // the stem is just the end of a long name.
  const auto fitted = [&](const std::string& suffix) {
    if (stem.size() + suffix.size() + extension.size() <= limit) return stem + suffix + extension;
    if (suffix.size() + extension.size() < limit) {
      const auto shortened = base::utf8_prefix(stem, limit - suffix.size() - extension.size());
      if (!shortened.empty()) return std::string(shortened) + suffix + extension;
    }
    return std::string(base::utf8_prefix(name, limit - suffix.size())) + suffix;
  };
  for (unsigned n = 0;; ++n) {
    const fs::path candidate = dir / fitted(n == 0 ? "" : " (" + std::to_string(n) + ")");
    std::error_code ec;
    if (!in_use.contains(candidate) && !fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace quorvel::toolkit
