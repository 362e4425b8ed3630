#pragma once
// The asynchronous task runtime: a small pool of worker threads running
// detached tasks. Workers are detached threads, so a task still running when
// the process ends does not hold the exit up.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorvel::toolkit {

class TaskPool {
 public:
  explicit TaskPool(unsigned workers);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
  };
  static void work(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> queue_;
};

}  // namespace quorvel::toolkit
