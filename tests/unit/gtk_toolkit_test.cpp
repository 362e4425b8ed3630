// The toolkit on a real display, in this process: an Xvfb of the test's own,
// GTK and WebKit. The application's event loop ends its process, so each case
// runs it in a child (a death test) whose exit status says how the case went;
// an alarm turns a hang into a failure.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/start.hpp"
#include "toolkit/app.hpp"
#include "toolkit/bridge.hpp"
#include "toolkit/dialog.hpp"
#include "toolkit/origin.hpp"

namespace quorvel {
namespace {

using toolkit::AppHandle;

// An X server for the whole program, on a display number it picks itself.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe) << pipe.error().message;
    // -noreset: each case is a process of its own, and an X server that
    // resets when its last client has gone refuses the next one meanwhile.
    auto started = base::spawn({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                         "-noreset"},
                                .fd_actions = {base::FdAction::dup(pipe->write.get(), 3)}});
    ASSERT_TRUE(started) << "Xvfb: " << started.error().message;
    xvfb_.emplace(std::move(*started));
    pipe->write.reset();
    std::string number;
    char c = 0;
    while (::read(pipe->read.get(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb named no display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
  }
  void TearDown() override {
    if (!xvfb_) return;
    // Once in some forty runs under load, Xvfb outlived its SIGTERM (and the
    // test its time limit): it is given a while, then killed.
    const pid_t pid = xvfb_->release();
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "Xvfb did not end on SIGTERM; killed\n");
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::optional<base::Process> xvfb_;
};

const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

// Builds the test application from BUILDER and runs it until it exits.
[[noreturn]] void build_and_run(toolkit::Builder& builder) {
  toolkit::Context context;
  context.config.product_name = "gtk-test";
  context.config.identifier = "test.quorvel.gtk";
  auto app = builder.build(std::move(context));
  if (!app) abort_with("build", app.error().message, 90);
  app->run([](AppHandle&, const toolkit::RunEvent&) {});
}

// Builds the application with the dialog service and runs CASE from its setup
// hook, on the main thread; CASE ends the run with app.exit(status). A
// restart starts RESTART_PROGRAM when one is given.
[[noreturn]] void run_app(std::function<void(AppHandle&)> case_body,
                          std::optional<std::filesystem::path> restart_program = std::nullopt) {
  ::alarm(60);
  toolkit::Builder builder;
  builder.service(std::make_unique<toolkit::DialogService>());
  if (restart_program) builder.restart_program(*restart_program);
  builder.setup([case_body](AppHandle& app) -> Result<void> {
    case_body(app);
    return {};
  });
  build_and_run(builder);
}

WebKitWebView* first_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w != nullptr && view == nullptr; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

toolkit::WindowSpec local_window(std::string label) {
  return {.label = std::move(label), .url = "/", .external = false, .title = "gtk test", .width = 320, .height = 240};
}

TEST(GtkToolkitDeathTest, BothSchemesAreSecureAndCorsEnabled) {
  EXPECT_EXIT(run_app([](AppHandle& app) {
                if (auto built = app.build_window(local_window("main")); !built) abort_with("window", built.error().message, 91);
                WebKitWebView* view = first_view();
                if (view == nullptr) abort_with("no web view", {}, 92);
                WebKitSecurityManager* security =
                    webkit_web_context_get_security_manager(webkit_web_view_get_context(view));
                int wrong = 0;
                for (std::string_view scheme : {toolkit::asset_scheme, toolkit::bridge_scheme}) {
                  const std::string name(scheme);
                  const bool secure = webkit_security_manager_uri_scheme_is_secure(security, name.c_str());
                  const bool cors = webkit_security_manager_uri_scheme_is_cors_enabled(security, name.c_str());
                  std::fprintf(stderr, "%s: secure %d, cors %d\n", name.c_str(), secure, cors);
                  wrong += !secure + !cors;
                }
                // A scheme of nobody's keeps the engine's policy.
                wrong += webkit_security_manager_uri_scheme_is_cors_enabled(security, "quorvel-nobody");
                app.exit(wrong);
              }),
              ::testing::ExitedWithCode(0), "quorvel: secure 1, cors 1\nquorvel-ipc: secure 1, cors 1\n");
}

TEST(GtkToolkitDeathTest, ABlockingDialogAskedForOnTheMainThreadIsRefused) {
  EXPECT_EXIT(run_app([](AppHandle& app) {
                const auto answer = toolkit::DialogService().ask(app, {.title = "never shown", .message = "no"});
                if (answer) app.exit(20);
                std::fprintf(stderr, "%s\n", answer.error().message.c_str());
                app.exit(0);
              }),
              ::testing::ExitedWithCode(0), "cannot be called on the main thread");
}

TEST(GtkToolkitDeathTest, MainThreadOnlyCallsAbortElsewhere) {
  EXPECT_EXIT(run_app([](AppHandle& app) {
                std::thread([app] { (void)app.build_window(local_window("off")); }).join();
                app.exit(30);
              }),
              ::testing::ExitedWithCode(1), "build_window was called off the main thread");
  EXPECT_EXIT(run_app([](AppHandle& app) {
                std::thread([app] { app.prepare_web_view(); }).join();
                app.exit(31);
              }),
              ::testing::ExitedWithCode(1), "prepare_web_view was called off the main thread");
}

TEST(GtkToolkitDeathTest, InvokeRunsOnTheMainThreadAndGivesTheResult) {
  EXPECT_EXIT(run_app([](AppHandle& app) {
                const auto main_thread = std::this_thread::get_id();
                // On the main thread: at once.
                if (app.invoke([] { return 4; }) != 4) app.exit(40);
                // From another thread: posted, and the caller waits for it.
                app.spawn_dedicated([app, main_thread] {
                  const auto ran_on = app.invoke([] { return std::this_thread::get_id(); });
                  app.exit(ran_on == main_thread ? 0 : 41);
                });
              }),
              ::testing::ExitedWithCode(0), "");
}

// The setup hook and every task may own what can only be moved: the value
// passes from the hook through the pool, a thread of its own, the main
// thread's loop and a readable descriptor's task to the exit status.
TEST(GtkToolkitDeathTest, HooksAndTasksMayOwnWhatOnlyMoves) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        toolkit::Builder builder;
        builder.setup([owned = std::make_unique<int>(7)](AppHandle& app) mutable -> Result<void> {
          app.spawn([app, owned = std::move(owned)]() mutable {
            app.spawn_dedicated([app, owned = std::move(owned)]() mutable {
              app.post([app, owned = std::move(owned)]() mutable {
                auto pipe = base::make_pipe();
                if (!pipe || ::write(pipe->write.get(), "x", 1) != 1) abort_with("pipe", {}, 90);
                const int fd = pipe->read.get();
                app.when_readable(fd, [app, owned = std::move(owned), pipe = std::move(*pipe)] { app.exit(*owned); });
              });
            });
          });
          return {};
        });
        build_and_run(builder);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(GtkToolkitDeathTest, ARestartStartsTheProgramItWasGiven) {
  // A program that was not this one's executable (a launcher in front of
  // it), given to the builder: the restart, asked for from another thread
  // as the update check asks, starts it with this process's arguments.
  // Started again by a restart that wrongly starts this program: ends there.
  constexpr const char* restarted = "QUORVEL_GTK_TEST_RESTARTED";
  if (std::getenv(restarted) != nullptr) GTEST_SKIP() << "started by a restart";
  ::setenv(restarted, "1", 1);
  ASSERT_EQ(base::start_snapshot().appimage, std::nullopt);
  char scratch_template[] = "/tmp/quorvel-restart-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch_template), nullptr);
  const std::filesystem::path scratch = scratch_template;
  const auto program = scratch / "launcher";
  const auto record = scratch / "record";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.native() << ".part'\nmv '"
                         << record.native() << ".part' '" << record.native() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  EXPECT_EXIT(run_app([](AppHandle& app) { app.spawn_dedicated([app] { app.restart(); }); }, program),
              ::testing::ExitedWithCode(0), "");
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(record);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected = program.native() + "\n";
  const auto& argv = base::start_snapshot().argv;
  for (std::size_t i = 1; i < argv.size(); ++i) expected += argv[i] + "\n";
  EXPECT_EQ(got, expected);
  std::filesystem::remove_all(scratch);
  ::unsetenv(restarted);
}

}  // namespace
}  // namespace quorvel
