#pragma once
// The application's shared state behind AppHandle. Private to the toolkit.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/task_pool.hpp"

namespace quorvel::toolkit::detail {

struct Native;  // GTK and WebKit objects, defined in gtk_window.cpp

// The worker pool's size. A page's commands are quick facts, apart from the
// update flow's network requests: two workers let one be held by a download
// while the other answers. A task that waits for the user (a dialog) does not
// hold one (TaskPool::Waiting), and the start-up update check runs on a
// thread of its own, so neither can starve the other.
inline constexpr unsigned worker_count = 2;

struct AppState {
  std::weak_ptr<AppState> self;
  Context context;
  std::vector<std::unique_ptr<Service>> services;
  SetupHook setup;
  RunEventHook hook;
  std::optional<std::filesystem::path> restart_program;

  std::mutex state_lock;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  TaskPool tasks{worker_count};
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> loop_running{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  // Read end of the termination-signal pipe, once the loop runs (gtk_app.cpp).
  int exit_signal_fd = -1;

  std::unique_ptr<Native, void (*)(Native*)> native{nullptr, nullptr};

  // The windows (labels) whose first page load has ended, or that are gone
  // (gtk_window.cpp); AppHandle::wait_first_load waits for one.
  std::mutex load_lock;
  std::condition_variable load_ended;
  std::set<std::string, std::less<>> first_load_ended;
};

// Main thread: the first page of window LABEL has ended loading, or the
// window is gone.
void end_first_load(AppState& state, std::string_view label);

// The GTK side, in gtk_window.cpp.
Result<void> create_native(AppState& state);
Result<void> build_window(AppState& state, const WindowSpec& spec);
Result<void> navigate(AppState& state, std::string_view label, const std::string& url, bool external);
void prepare_web_view(AppState& state);
void destroy_windows(AppState& state);
// Main thread: the exit-requested event, then the loop is asked to end.
void request_exit(AppState& state, int code);

// Starts the new instance (the AppImage named by APPIMAGE at start, else the
// restart program, else this executable) with this process's arguments.
// Failures are ignored.
void spawn_new_instance(const AppState& state);

}  // namespace quorvel::toolkit::detail
