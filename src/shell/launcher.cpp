// The program users start. It starts the server first and then becomes the
// shell program, which takes the server over (shell/handoff.hpp). The shell
// program links GTK and WebKitGTK, whose loading and
// relocation take most of 100 ms on one core before its first instruction;
// Node.js's own start-up runs in that time instead of beside the web
// engine's, and the server is listening before the readiness wait begins.
// This program links none of them.

#include <signal.h>

#include <filesystem>
#include <system_error>

#include "config/app_config.hpp"
#include "shell/handoff.hpp"
#include "shell/server.hpp"

int main(int, char** argv) {
  using namespace quorvel;
  // The termination signals wait, blocked (a mask outlives exec), until the
  // shell program watches them, its first step: one that comes in between
  // then takes its exit path, and the server goes down with it.
  sigset_t exits;
  sigemptyset(&exits);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exits, sig);
  sigprocmask(SIG_BLOCK, &exits, nullptr);

  std::error_code ec;
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) abort_with("cannot find the shell program", ec.message());
  const auto program = self.parent_path() / shell::shell_program_name;

  const shell::StartedServer started = shell::start_server(config::product_name, config::identifier);
  auto done = shell::exec_with_handoff(started, program, self, argv);
  shell::kill_server(started.server.process);
  abort_with("cannot start " + program.native(), done.error().message);
}
