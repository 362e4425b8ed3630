/*
 * Has assemble_on_context_thread run callbacks and checks where they ran and what became of their
 * result: a thread other than the caller's, with at least 8 MiB of stack, and exit status 101 when
 * assembly fails. The first test then runs itself again in a child process under a smaller stack
 * limit, because the default limit alone could satisfy the size check.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <filesystem>

#include "base/process.hpp"
#include "shell/shell.hpp"

namespace {

using quorvel::shell::assemble_on_context_thread;

TEST(ContextThread, RunsOnAThreadWithAn8MiBStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto main_thread = pthread_self();
  auto context = assemble_on_context_thread([&]() -> quorvel::Result<quorvel::toolkit::Context> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    quorvel::toolkit::Context c;
    c.config.product_name = "assembled";
    return c;
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
  EXPECT_EQ(context.config.product_name, "assembled");

  // A new thread's default stack is the stack limit the process started
  // with, commonly 8 MiB itself: the same again in a run started with a
  // smaller one.
  constexpr rlim_t small_limit = 1024 * 1024;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &limit), 0);
  // Ends the recursion: the child starts with a limit of 1024 KiB, which equals small_limit, so it
  // returns here instead of spawning another copy.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= small_limit) return;
  // Resolved in this process, since inside the shell /proc/self/exe would name the shell.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  auto run = quorvel::base::spawn(
      {.argv = {"sh", "-c", "ulimit -s " + std::to_string(small_limit / 1024) + " && exec \"$0\" \"$1\"", self.native(),
                "--gtest_filter=ContextThread.RunsOnAThreadWithAn8MiBStack"}});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  auto status = run->wait();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0) << "with a stack limit of " << small_limit / 1024 << " KiB";
}

TEST(ContextThreadDeathTest, FailedAssemblyExitsWith101) {
  EXPECT_EXIT(assemble_on_context_thread(
                  []() -> quorvel::Result<quorvel::toolkit::Context> { return quorvel::fail("broken"); }),
              ::testing::ExitedWithCode(101), "failed to create the generated configuration context: broken\n");
}

}  // namespace
