// The worker pool: a task that waits for the user does not hold a worker.

#include "toolkit/task_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>

namespace {

using namespace std::chrono_literals;
using quorvel::toolkit::TaskPool;

TEST(TaskPool, RunsEveryTaskSpawned) {
  TaskPool pool(2);
  std::latch done(16);
  for (int i = 0; i < 16; ++i) pool.spawn([&] { done.count_down(); });
  done.wait();
}

TEST(TaskPool, TakesTasksThatOnlyMove) {
  TaskPool pool(1);
  auto promised = std::make_unique<std::promise<int>>();
  auto result = promised->get_future();
  pool.spawn([promised = std::move(promised), owned = std::make_unique<int>(5)] { promised->set_value(*owned); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 5);
}

TEST(TaskPool, TasksWaitingForTheUserLeaveTheWorkersFree) {
  TaskPool pool(2);
  // Two tasks that wait (as two open dialogs do) for as long as the test
  // says, on both of the pool's workers.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::latch both_waiting(2);
  for (int i = 0; i < 2; ++i)
    pool.spawn([&, answered] {
      TaskPool::Waiting waiting;
      both_waiting.count_down();
      answered.wait();
    });
  both_waiting.wait();
  // A third task still runs, and soon.
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  answer.set_value();
}

TEST(TaskPool, WaitingOffThePoolChangesNothing) {
  // Not a worker: the scope is harmless.
  TaskPool::Waiting waiting;
  TaskPool pool(1);
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
