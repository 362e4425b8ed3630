/*
 * Checks that context assembly runs on a thread of its own with a large enough stack, hands its
 * result back to the caller, and ends the process when assembly fails.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "shell/shell.hpp"

namespace {

using quorvel::shell::assemble_on_context_thread;

TEST(ContextThread, RunsOnAThreadWithAn8MiBStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto main_thread = pthread_self();
  auto context = assemble_on_context_thread([&]() -> quorvel::Result<quorvel::toolkit::Context> {
    pthread_attr_t attr;
    // Reads the attributes of the thread that is running, so the size is the one it really got.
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
}

TEST(ContextThreadDeathTest, FailedAssemblyExitsWith101) {
  // Runs in the child process of a death test, because the call ends its process.
  EXPECT_EXIT(assemble_on_context_thread(
                  []() -> quorvel::Result<quorvel::toolkit::Context> { return quorvel::fail("broken"); }),
              ::testing::ExitedWithCode(101), "failed to create the generated configuration context: broken\n");
}

}  // namespace
