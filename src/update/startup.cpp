#include "update/startup.hpp"

#include <cstdlib>
#include <system_error>

namespace quorvel::update {
namespace {

Result<std::filesystem::path> capture() {
  if (const char* appimage = std::getenv("APPIMAGE")) return std::filesystem::path(appimage);
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

const Result<std::filesystem::path>& at_start() {
  static const Result<std::filesystem::path> captured = capture();
  return captured;
}

// Taken before main() runs, so that later changes to the environment or a
// replaced executable do not change the answer.
[[maybe_unused]] const bool captured_before_main = (at_start(), true);

}  // namespace

Result<std::filesystem::path> executable_path_at_start() { return at_start(); }

}  // namespace quorvel::update
