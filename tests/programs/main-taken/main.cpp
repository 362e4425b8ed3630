// main-taken
//
// The shell as it is assembled (the same services, context and hooks), except
// that its setup hook first opens a window labelled "main" of its own, so the
// shell's setup cannot build its main window. When the shell's setup fails,
// the program waits 3 s before the failure ends it, as it ends the shell:
// time enough for an update check that was started anyway to reach the
// update endpoint.

#include <chrono>
#include <memory>
#include <thread>

#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "toolkit/app.hpp"

int main() {
  using namespace quorvel;
  toolkit::Builder builder;
  shell::register_services(builder);
  builder.setup([](toolkit::AppHandle& app) {
    auto taken = app.build_window(
        {.label = "main", .url = "about:blank", .external = true, .title = "main-taken", .width = 320, .height = 240});
    if (!taken) return taken;
    auto done = shell::setup(app);
    if (!done) std::this_thread::sleep_for(std::chrono::seconds(3));
    return done;
  });
  toolkit::Context context = shell::assemble_on_context_thread(config::generate_context);
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  app->run(shell::on_run_event);
}
