#include "shell/shell.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "config/app_config.hpp"
#include "shell/handoff.hpp"
#include "shell/runtime_layout.hpp"
#include "shell/server.hpp"
#include "toolkit/dialog.hpp"
#include "toolkit/process_service.hpp"
#include "update/service/updater_service.hpp"
#include "url/url.hpp"

namespace quorvel::shell {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
// The main window's inner size (config/main-window.json).
constexpr int main_window_width = QUORVEL_MAIN_WINDOW_WIDTH;
constexpr int main_window_height = QUORVEL_MAIN_WINDOW_HEIGHT;
constexpr auto ready_limit = std::chrono::seconds(30);
// How long the update check waits for the main window's page at most: a page
// that never ends loading does not keep it from running.
constexpr auto update_check_delay_limit = std::chrono::seconds(5);

// The built-in page shown once the server has ended.
constexpr const char* server_stopped_page = "/server-stopped.html";

void report_server_stopped(const std::string& ending) {
  std::fprintf(stderr, "[shell] the server has stopped: %s\n", ending.c_str());
  std::fflush(stderr);
}

struct ContextJob {
  const std::function<Result<toolkit::Context>()>* assemble;
  Result<toolkit::Context> result = fail("not run");
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = (*job->assemble)();
  return nullptr;
}

}  // namespace

toolkit::Context assemble_on_context_thread(const std::function<Result<toolkit::Context>()>& assemble) {
  ContextJob job{&assemble};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) abort_with(os_error("unable to create thread with 8MiB stack", err).message);
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  if (!job.result) abort_with("failed to create the generated configuration context", job.result.error().message, 101);
  return std::move(*job.result);
}

Result<void> setup(toolkit::AppHandle& app) {
  const auto& config = app.context().config;
  return setup(app, start_server(config.product_name, config.identifier));
}

Result<void> setup(toolkit::AppHandle& app, StartedServer started) {
  const std::uint16_t port = started.port;
  const std::string& token = started.token;
  // Filed before the wait, so the server is killed at exit even if it never
  // becomes ready.
  const pid_t launched_group = started.server.process.pid;
  app.manage<Sidecar>(started.server.process, std::move(started.server.stdin_write));

  // The web engine starts its own processes while the server comes up; the
  // main window takes the prepared view. Nothing is shown before the wait.
  app.prepare_web_view();

  // Readable once the server has ended: that ends the wait at once, and
  // later sends the window to the built-in page.
  base::UniqueFd ended = watch_server(started.server.process);
  const ServerProcess server = started.server.process;

  // The wait blocks the event loop, but not a termination signal: one that
  // comes during it ends the wait, and the loop then takes the exit path for
  // it (the server is killed there) with no window opened.
  const auto pause = [&app, &ended, server](std::chrono::milliseconds interval) {
    return !app.exit_signalled_within(interval, ended.get()) && !server_ending(server);
  };
  const bool ready = wait_ready(port, ready_limit, pause);
  if (app.exit_signalled_within(std::chrono::milliseconds(0))) return {};
  const auto ending = server_ending(server);
  if (!ready && !ending) {
    std::fprintf(stderr, "[shell] server did not become ready on port %u\n", unsigned{port});
    std::fflush(stderr);
  }

  std::string page = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  if (auto parsed = url::parse(page); !parsed) abort_with("invalid page URL", parsed.error().message);
  bool external = true;
  if (ending) {
    report_server_stopped(*ending);
    page = server_stopped_page;
    external = false;
  } else if (!port_listened_by_group(port, launched_group)) {
    // The port was free when it was picked, but any local process could
    // have bound it since, and may listen on it at any time once the
    // server has not. The page request carries the token, so it goes only
    // to a listener of the server's own; otherwise the window opens
    // without it.
    if (ready) {
      std::fprintf(stderr, "[shell] port %u is held by another program; the page is not loaded\n", unsigned{port});
      std::fflush(stderr);
    }
    page = "about:blank";
  }

  if (auto window = app.build_window({.label = "main",
                                      .url = page,
                                      .external = external,
                                      .title = std::string(config::product_name),
                                      .width = main_window_width,
                                      .height = main_window_height});
      !window)
    return window;

  // A server that ends later leaves a page that can no longer be reached.
  // The task owns the descriptor, which stays open until it has run.
  if (!ending && ended.valid()) {
    const int fd = ended.get();
    app.when_readable(fd, [app, ended = std::move(ended), server]() mutable {
      report_server_stopped(server_ending(server).value_or("an unknown status"));
      if (auto shown = app.navigate("main", server_stopped_page, false); !shown) {
        std::fprintf(stderr, "[shell] %s\n", shown.error().message.c_str());
        std::fflush(stderr);
      }
    });
  }

  // The check starts the update helper (a program that loads libcurl,
  // libarchive, libsodium and their own dependencies: tens of milliseconds
  // of the CPU), so it begins once the page has loaded, or failed to; with
  // two cores the page would otherwise wait for it.
  app.spawn_dedicated([handle = app] {
    handle.wait_first_load("main", update_check_delay_limit);
    update::run_update_check(handle);
  });
  return {};
}

void on_run_event(toolkit::AppHandle& app, const toolkit::RunEvent& event) {
  if (event.kind != toolkit::RunEventKind::exit) return;
  auto* sidecar = app.state<Sidecar>();
  if (sidecar == nullptr) return;
  std::lock_guard guard(sidecar->child_lock);
  if (auto child = std::exchange(sidecar->child, std::nullopt)) kill_server(*child);
}

std::vector<std::unique_ptr<toolkit::Service>> services() {
  std::vector<std::unique_ptr<toolkit::Service>> all;
  all.push_back(std::make_unique<update::UpdaterService>());
  all.push_back(std::make_unique<toolkit::ProcessService>());
  all.push_back(std::make_unique<toolkit::DialogService>());
  return all;
}

void register_services(toolkit::Builder& builder) {
  for (auto& service : services()) builder.service(std::move(service));
}

void run() {
  // From here on a termination signal takes the exit path (it is kept until
  // the event loop runs), so the server started below is never left behind.
  toolkit::catch_exit_signals();

  toolkit::Builder builder;
  register_services(builder);

  toolkit::Context context = assemble_on_context_thread(config::generate_context);

  // The server starts before the toolkit: Node.js's own start-up then runs
  // beside GTK's (which keeps one core busy), not beside the web engine's,
  // and the server is usually listening when the readiness wait begins.
  // Started through the launcher, it was started even before this program
  // was loaded, and is handed over.
  auto handed = take_handoff();
  // A restart starts the program the user started: through the launcher, it
  // has the same head start.
  if (handed) builder.restart_program(handed->launcher);
  StartedServer started =
      handed ? std::move(handed->started) : start_server(context.config.product_name, context.config.identifier);
  const ServerProcess server = started.server.process;
  builder.setup(
      [started = std::move(started)](toolkit::AppHandle& app) mutable { return setup(app, std::move(started)); });

  auto app = builder.build(std::move(context));
  if (!app) {
    kill_server(server);
    abort_with("error while building the desktop shell", app.error().message);
  }
  app->run(on_run_event);
}

}  // namespace quorvel::shell
