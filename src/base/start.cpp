/*
 * Records the process's arguments, APPIMAGE, thread count and executable path once, and answers
 * later queries from that record. The thread check compares a fresh count with the recorded one.
 */
#include "base/start.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/env.hpp"

namespace quorvel::base {
namespace {

StartSnapshot capture() {
  StartSnapshot snapshot;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    snapshot.argv.push_back(all.substr(begin, end - begin));
    // Stepping past the NUL keeps empty arguments: "a\0\0b\0" gives "a", "" and "b", and the last
    // terminator adds none.
    begin = end + 1;
  }
  snapshot.appimage = env("APPIMAGE");
  snapshot.threads = running_threads();
  std::error_code ec;
  auto executable = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec)
    snapshot.executable = fail(ec.message());
  else
    snapshot.executable = std::move(executable);
  return snapshot;
}

// Forces the capture during static initialisation; an initialiser elsewhere that asks sooner
// triggers it itself, and the function-local static still runs it once.
[[maybe_unused]] const bool captured_before_main = (start_snapshot(), true);

}  // namespace

const StartSnapshot& start_snapshot() {
  static const StartSnapshot snapshot = capture();
  return snapshot;
}

std::size_t running_threads() {
  std::error_code ec;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++threads;
  return threads;
}

// The floor of 1 allows for a recorded count of 0.
bool only_the_starting_threads() { return running_threads() <= std::max<std::size_t>(1, start_snapshot().threads); }

Result<std::filesystem::path> StartSnapshot::program_file() const {
  if (appimage) return std::filesystem::path(*appimage);
  return executable;
}

}  // namespace quorvel::base
