#pragma once
// The application toolkit: a builder with services and hooks, an event loop
// with run events, managed state, windows with a web view, a worker pool, and
// exit/restart through the exit path. This header is plain C++; the GTK and
// WebKit side lives in gtk_*.cpp.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolkit/context.hpp"
#include "base/error.hpp"

namespace quorvel::toolkit {

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for exit_requested and exit
};

class AppHandle;

// A platform service, registered on the builder. Services are set up in the
// order they were registered, while the application is built, and see every
// run event before the application's own run-event hook.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> setup(AppHandle&) { return {}; }
  virtual void on_event(AppHandle&, const RunEvent&) {}

  // The command bridge's seam: the commands this service serves to pages, by
  // command name ("check" for "plugin:updater|check"), and invoke(), which
  // runs one. The bridge asks the permission table first, and calls invoke()
  // only for an allowed request and a command listed here; nullopt from it
  // is answered as an unknown command.
  virtual std::span<const std::string_view> commands() const { return {}; }
  virtual std::optional<Result<nlohmann::json>> invoke(AppHandle&, std::string_view /*command*/,
                                                       const nlohmann::json& /*args*/) {
    return std::nullopt;
  }
};

struct WindowSpec {
  std::string label;
  // An external address (http, https) or a path on the built-in asset origin.
  std::string url;
  bool external = true;
  std::string title;
  int width = 800;   // inner size in logical pixels
  int height = 600;
};

namespace detail {
struct AppState;
}

// A cheap, copyable handle to the running application. Clones may be kept by
// background tasks; everything that touches windows must run on the main
// thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

  const Context& context() const;

  // Managed state, one value per type, for the life of the application.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *value;
    store(typeid(T), std::move(value));
    return ref;
  }
  template <class T>
  T* state() const {
    return static_cast<T*>(find(typeid(T)));
  }

  // The first registered service of type T, or nullptr.
  template <class T>
  T* service() const {
    for (Service* s : services_in_order())
      if (auto* t = dynamic_cast<T*>(s)) return t;
    return nullptr;
  }
  std::vector<Service*> services_in_order() const;

  // The installed application's resource directory, or a failure.
  Result<std::filesystem::path> resource_dir() const;
  // The per-user data directory joined with the application identifier.
  Result<std::filesystem::path> app_data_dir() const;

  // Main thread only (anywhere else the program aborts, naming the call):
  // opens a window with a web view loading spec.url.
  Result<void> build_window(const WindowSpec& spec) const;

  // Main thread only, as build_window: does the engine's start-up for the
  // first window now (its context, its processes, a view), so that it goes on
  // while the caller waits for something else. Shows nothing; the first
  // window built takes the prepared view.
  void prepare_web_view() const;

  // Runs TASK on the worker pool; nobody waits for it.
  void spawn(std::move_only_function<void()> task) const;
  // Runs TASK on a thread of its own, for a long task (the start-up update
  // check) that must neither wait behind the pool's queue nor hold one of
  // its workers; nobody waits for it.
  void spawn_dedicated(std::move_only_function<void()> task) const;

  // Any thread but the main one (there the program aborts, naming the call):
  // waits until the first page of window LABEL has finished loading (or
  // failing to), until that window is gone, or for up to LIMIT; false when
  // LIMIT passed first. For background work that should not take the CPU
  // from the first page (the start-up update check).
  bool wait_first_load(std::string_view label, std::chrono::milliseconds limit) const;

  // Posts TASK to the main thread's event loop.
  void post(std::move_only_function<void()> task) const;
  bool on_main_thread() const;

  // Main thread only, as build_window; for a wait that blocks the event loop: sleeps for up to
  // LIMIT and returns true as soon as a termination signal (SIGTERM, SIGINT,
  // SIGHUP) has come, false when none came. The signal stays pending: the
  // loop takes the exit path for it once it runs again.
  bool exit_signalled_within(std::chrono::milliseconds limit) const;
  // The same, but the sleep also ends (false) as soon as descriptor WAKE is
  // readable.
  bool exit_signalled_within(std::chrono::milliseconds limit, int wake) const;

  // Main thread only, as build_window: runs TASK once on the main thread
  // when descriptor FD has become readable. FD must stay open until then.
  void when_readable(int fd, std::move_only_function<void()> task) const;

  // Main thread only, as build_window: window LABEL loads URL (an external
  // address, or a path on the built-in asset origin, as in WindowSpec).
  Result<void> navigate(std::string_view label, const std::string& url, bool external) const;

  // Runs F on the main thread and returns its result: at once on the main
  // thread, otherwise posted to the event loop while the caller waits.
  template <class F>
  std::invoke_result_t<F&> invoke(F f) const {
    if (on_main_thread()) return f();
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Asks the event loop to exit with CODE through the exit path.
  void exit(int code) const;
  // Restarts the application through the exit path. From a thread other than
  // the main one, with the loop running, it marks the restart, asks the loop
  // to exit and parks the calling thread for ever; on the main thread, or
  // when the loop is not running, it restarts at once.
  [[noreturn]] void restart() const;

 private:
  friend class ProgressWindow;  // finds the window it belongs to

  void require_main_thread(std::string_view call) const;
  void store(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type) const;

  std::shared_ptr<detail::AppState> state_;
};

using SetupHook = std::move_only_function<Result<void>(AppHandle&)>;
using RunEventHook = std::function<void(AppHandle&, const RunEvent&)>;

// From the call on, a termination signal (SIGTERM, SIGINT, SIGHUP) no longer
// ends the process at once: it is kept until the application runs, which
// then takes its exit path for it (see Application::run). A program calls it
// before it starts anything that the exit path must end; they are unblocked
// then, and one that a launcher held blocked until now is taken as if it
// came now. Main thread only.
void catch_exit_signals();

class Application {
 public:
  // Runs the event loop on the calling (main) thread. The process ends inside
  // it; this never returns.
  [[noreturn]] void run(RunEventHook hook);

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AppState> state_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& service(std::unique_ptr<Service> service);
  Builder& setup(SetupHook hook);
  // The program a restart starts (with this process's arguments) when it is
  // not an AppImage; this executable by default.
  Builder& restart_program(std::filesystem::path program);
  // Initialises the platform, sets every service up in order and returns the
  // application, or the first error.
  Result<Application> build(Context context);

 private:
  std::vector<std::unique_ptr<Service>> services_;
  SetupHook setup_;
  std::optional<std::filesystem::path> restart_program_;
};

}  // namespace quorvel::toolkit
