// What the process looked like when it started: its arguments, its
// executable and APPIMAGE. A restart starts the same program again with the
// same arguments, even if the environment or the file has changed since.

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/app_state.hpp"

extern char** environ;

namespace quorvel::toolkit::detail {
namespace {

struct StartInfo {
  std::vector<std::string> argv;
  std::optional<std::string> appimage;
  std::string executable;
};

StartInfo capture() {
  StartInfo info;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    info.argv.push_back(all.substr(begin, end - begin));
    begin = end + 1;
  }
  if (const char* appimage = std::getenv("APPIMAGE")) info.appimage = appimage;
  std::error_code ec;
  info.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return info;
}

const StartInfo& start_info() {
  static const StartInfo info = capture();
  return info;
}

[[maybe_unused]] const bool captured_at_start = (start_info(), true);

}  // namespace

void spawn_new_instance() {
  const StartInfo& info = start_info();
  const std::string& program = info.appimage ? *info.appimage : info.executable;
  if (program.empty()) return;
  std::vector<std::string> args = info.argv;
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

}  // namespace quorvel::toolkit::detail
