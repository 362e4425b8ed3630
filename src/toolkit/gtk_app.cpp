// The application on GTK 3: build, event loop, run events, exit and restart.
// Windows, web views and the asset origin are in gtk_window.cpp.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "toolkit/app_state.hpp"
#include "toolkit/dirs.hpp"
#include "toolkit/gtk_object.hpp"

namespace quorvel::toolkit {

using detail::AppState;

namespace {

void deliver(AppState& state, const RunEvent& event) {
  AppHandle handle(state.self.lock());
  for (auto& service : state.services) service->on_event(handle, event);
  if (state.hook) state.hook(handle, event);
}

// Posted closures own their function; the destroy-notify frees it even when
// the loop ends before the source runs.
gboolean run_posted(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

void post_to_main(std::move_only_function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::move_only_function<void()>(std::move(task)), free_posted);
}

// The main loop has ended: exit event, clean-up, restart, end of process.
[[noreturn]] void finish(AppState& state) {
  state.loop_running = false;
  deliver(state, RunEvent{RunEventKind::exit, state.exit_code});
  detail::destroy_windows(state);
  if (state.restart_requested) detail::spawn_new_instance(state);
  std::fflush(nullptr);
  // Worker threads may still be blocked in a task; they end with the process.
  _exit(state.restart_requested ? 0 : state.exit_code);
}

// The termination signals (SIGTERM, SIGINT, SIGHUP) take the exit path. Their
// handler writes a byte to a pipe; the loop watches the read end, and so can
// a wait that blocks the loop (AppHandle::exit_signalled_within), which only
// looks, so the loop still sees the signal once it runs again.
std::atomic<int> exit_signal_write_fd{-1};

void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  if (const int fd = exit_signal_write_fd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

gboolean on_exit_signal_pipe(gint fd, GIOCondition, gpointer data) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  detail::request_exit(*static_cast<AppState*>(data), 0);
  return G_SOURCE_CONTINUE;
}

// Installed once: the pipe and the handler, so that a signal from then on is
// kept (in the pipe) until something looks.
int install_exit_signal_handler() {
  static int read_fd = -1;
  if (read_fd >= 0) return read_fd;
  sigset_t exits;
  sigemptyset(&exits);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exits, sig);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd = fds[0];
    exit_signal_write_fd = fds[1];
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  } else {
    std::perror("termination signals");
  }
  // A launcher may have blocked them until now, so that none is lost before
  // the handler is in place; one that came meanwhile is delivered here.
  ::pthread_sigmask(SIG_UNBLOCK, &exits, nullptr);
  return read_fd;
}

void watch_exit_signals(AppState& state) {
  state.exit_signal_fd = install_exit_signal_handler();
  if (state.exit_signal_fd >= 0) g_unix_fd_add(state.exit_signal_fd, G_IO_IN, on_exit_signal_pipe, &state);
}

gboolean on_ready(gpointer data) {
  auto& state = *static_cast<AppState*>(data);
  AppHandle handle(state.self.lock());
  // Windows declared by the configuration would open here, before the hook;
  // the toolkit's configuration has no such list, so there are none.
  if (state.setup) {
    if (auto done = state.setup(handle); !done) abort_with("Failed to setup app", done.error().message);
  }
  deliver(state, RunEvent{RunEventKind::ready, 0});
  return G_SOURCE_REMOVE;
}

}  // namespace

void detail::request_exit(AppState& state, int code) {
  if (state.exiting.exchange(true)) return;
  state.exit_code = code;
  deliver(state, RunEvent{RunEventKind::exit_requested, code});
  gtk_main_quit();
}

void catch_exit_signals() { install_exit_signal_handler(); }

// --- AppHandle ---------------------------------------------------------------

const Context& AppHandle::context() const { return state_->context; }

void AppHandle::store(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard guard(state_->state_lock);
  state_->managed[type] = std::move(value);
}

void* AppHandle::find(std::type_index type) const {
  std::lock_guard guard(state_->state_lock);
  auto it = state_->managed.find(type);
  return it == state_->managed.end() ? nullptr : it->second.get();
}

std::vector<Service*> AppHandle::services_in_order() const {
  std::vector<Service*> out;
  for (auto& s : state_->services) out.push_back(s.get());
  return out;
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
  return toolkit::resource_dir(state_->context.config.product_name);
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  return toolkit::app_data_dir(state_->context.config.identifier);
}

void AppHandle::require_main_thread(std::string_view call) const {
  if (!on_main_thread())
    abort_with(std::string(call) + " was called off the main thread",
               "GTK and WebKit are touched on the main thread only");
}

Result<void> AppHandle::build_window(const WindowSpec& spec) const {
  require_main_thread("build_window");
  return detail::build_window(*state_, spec);
}

void AppHandle::prepare_web_view() const {
  require_main_thread("prepare_web_view");
  detail::prepare_web_view(*state_);
}

void AppHandle::spawn(std::move_only_function<void()> task) const { state_->tasks.spawn(std::move(task)); }

void AppHandle::spawn_dedicated(std::move_only_function<void()> task) const {
  std::thread(std::move(task)).detach();
}

bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

bool AppHandle::wait_first_load(std::string_view label, std::chrono::milliseconds limit) const {
  // The load ends on the main thread, which must not wait for itself.
  if (on_main_thread())
    abort_with("wait_first_load was called on the main thread", "the page's load ends on that thread");
  std::unique_lock lock(state_->load_lock);
  return state_->load_ended.wait_for(lock, limit, [&] { return state_->first_load_ended.contains(label); });
}

void detail::end_first_load(AppState& state, std::string_view label) {
  {
    std::lock_guard guard(state.load_lock);
    if (!state.first_load_ended.emplace(label).second) return;
  }
  state.load_ended.notify_all();
}

bool AppHandle::exit_signalled_within(std::chrono::milliseconds limit) const {
  return exit_signalled_within(limit, -1);
}

bool AppHandle::exit_signalled_within(std::chrono::milliseconds limit, int wake) const {
  require_main_thread("exit_signalled_within");
  const int fd = state_->exit_signal_fd;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative descriptor is not polled.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return (p[0].revents & POLLIN) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

namespace {
gboolean run_when_readable(gint, GIOCondition, gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
}  // namespace

void AppHandle::when_readable(int fd, std::move_only_function<void()> task) const {
  require_main_thread("when_readable");
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, run_when_readable,
                     new std::move_only_function<void()>(std::move(task)), free_posted);
}

Result<void> AppHandle::navigate(std::string_view label, const std::string& url, bool external) const {
  require_main_thread("navigate");
  return detail::navigate(*state_, label, url, external);
}

void AppHandle::post(std::move_only_function<void()> task) const { post_to_main(std::move(task)); }

void AppHandle::exit(int code) const {
  if (on_main_thread()) {
    detail::request_exit(*state_, code);
    return;
  }
  auto state = state_;
  post_to_main([state, code] { detail::request_exit(*state, code); });
}

void AppHandle::restart() const {
  if (on_main_thread() || !state_->loop_running) {
    detail::spawn_new_instance(*state_);
    std::fflush(nullptr);
    _exit(0);
  }
  state_->restart_requested = true;
  auto state = state_;
  post_to_main([state] { detail::request_exit(*state, 0); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// --- Builder and Application -----------------------------------------------

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::service(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::restart_program(std::filesystem::path program) {
  restart_program_ = std::move(program);
  return *this;
}

Result<Application> Builder::build(Context context) {
  // The desktop matches windows to the desktop entry by these names: on
  // Wayland the toplevel's app id is the program name, which is the
  // application identifier, the name of the entry "fenwold.quorvel.desktop";
  // on X11 WM_CLASS is (program name, program class), the class being the
  // product name, the entry's StartupWMClass.
  if (!context.config.identifier.empty()) g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open display");
  if (!context.config.product_name.empty()) gdk_set_program_class(context.config.product_name.c_str());

  auto state = std::make_shared<AppState>();
  state->self = state;
  state->context = std::move(context);
  state->services = std::move(services_);
  state->setup = std::move(setup_);
  state->restart_program = std::move(restart_program_);

  TRY(detail::create_native(*state));

  AppHandle handle(state);
  for (auto& service : state->services) {
    if (auto ready = service->setup(handle); !ready)
      return fail(std::string(service->name()) + ": " + ready.error().message);
  }
  return Application(std::move(state));
}

void Application::run(RunEventHook hook) {
  AppState& state = *state_;
  state.hook = std::move(hook);
  state.main_thread = std::this_thread::get_id();
  // Closing the last window is not the only way out: the usual termination
  // signals take the same exit path, so the server is never left behind.
  watch_exit_signals(state);
  state.loop_running = true;
  // Ahead of the engine's own start-up work on the loop, so that the server
  // starts while the web process comes up.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, &state, nullptr);
  gtk_main();
  finish(state);
}

}  // namespace quorvel::toolkit
