// bridge-probe LABEL PORT [PLAN]
//
// The application as the shell assembles it (the built-in context, the three
// services in the shell's order), except that the asset set is the probe's own
// page and the setup hook opens one window labelled LABEL on the built-in
// asset origin. The page sends its bridge requests on load and reports every
// answer to http://127.0.0.1:PORT/report. PLAN names which requests (see the
// page); the default is "commands".

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "toolkit/app.hpp"

#define embedded probe_page
#include "config/probe_page.hpp"
#undef embedded

namespace {

using namespace quorvel;

bool valid_port(std::string_view text) {
  unsigned port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  return err == std::errc{} && end == text.data() + text.size() && port > 0 && port <= 65535;
}

[[noreturn]] void die(const std::string& message) { abort_with("bridge-probe", message, 2); }

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 3 && argc != 4) || !valid_port(argv[2])) die("usage: bridge-probe LABEL PORT [PLAN]");
  const std::string label = argv[1];
  const std::string port = argv[2];
  const std::string plan = argc == 4 ? argv[3] : "commands";

  toolkit::Builder builder;
  shell::register_services(builder);
  builder.setup([label, port, plan](toolkit::AppHandle& app) {
    return app.build_window({.label = label,
                             .url = "/index.html?report=" + port + "&plan=" + plan,
                             .external = false,
                             .title = "bridge-probe " + label,
                             .width = 640,
                             .height = 480});
  });

  auto context = config::generate_context();
  if (!context) die("context: " + context.error().message);
  context->assets = toolkit::AssetSet(config::probe_page::assets());

  auto app = builder.build(std::move(*context));
  if (!app) die("build: " + app.error().message);
  app->run([](toolkit::AppHandle&, const toolkit::RunEvent&) {});
}
