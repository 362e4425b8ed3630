#include "toolkit/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvel::toolkit {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

#ifdef QUORVEL_BUILD_TREE
constexpr const char* build_tree_dir = QUORVEL_BUILD_TREE;
#else
constexpr const char* build_tree_dir = nullptr;
#endif

// HOME when set and not empty, else the user database's entry.
std::optional<fs::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

}  // namespace

fs::path resource_dir_for(const ResourceDirInputs& in) {
  const fs::path exe_dir = in.executable.parent_path();
  if (in.build_tree) {
    std::error_code ec;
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
  if (env("APPIMAGE")) in.appdir = env("APPDIR");
  if (build_tree_dir != nullptr) in.build_tree = fs::path(build_tree_dir);
  return resource_dir_for(in);
}


Result<fs::path> app_data_dir(std::string_view identifier) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / identifier;
  auto home = home_dir();
  if (!home) return fail("could not determine the home directory");
  return *home / ".local/share" / identifier;
}

}  // namespace quorvel::toolkit
