// A restart starts the same program again with the same arguments, as the
// process looked when it started (the AppImage named by APPIMAGE then, else
// the program the application named, else the executable), even if the
// environment or the file has changed since.

#include "base/process.hpp"
#include "base/start.hpp"
#include "toolkit/app_state.hpp"

namespace quorvel::toolkit::detail {

void spawn_new_instance(const AppState& state) {
  const base::StartSnapshot& start = base::start_snapshot();
  const auto program = !start.appimage && state.restart_program
                           ? Result<std::filesystem::path>(*state.restart_program)
                           : start.program_file();
  if (!program || program->empty()) return;
  // An absolute path, or one relative to the working directory: never
  // looked up on PATH.
  std::string file = program->native();
  if (file.find('/') == std::string::npos) file = "./" + file;
  auto child = base::spawn({.argv = start.argv.empty() ? std::vector<std::string>{program->native()} : start.argv,
                            .program = std::move(file)});
  if (child) child->release();
}

}  // namespace quorvel::toolkit::detail
