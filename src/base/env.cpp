/*
 * Reads variables and finds the home and temporary directories. For both directories a variable
 * that is set but empty counts as missing, which env() itself does not do: it returns the empty
 * text.
 */
#include "base/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorvel::base {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvReader process_env() { return [](const char* name) { return env(name); }; }

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // The size the C library suggests, grown while an entry does not fit.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when it has no suggestion; 16384 bytes are the start then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling ends once the buffer holds 1 MiB; an entry that still does not fit gives nullopt.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
      return std::filesystem::path(found->pw_dir);
    return std::nullopt;
  }
}

std::filesystem::path temp_dir() {
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return std::filesystem::path(*tmp);
  return "/tmp";
}

}  // namespace quorvel::base
