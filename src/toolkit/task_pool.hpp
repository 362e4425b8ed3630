#pragma once
// The asynchronous task runtime: a small pool of worker threads running
// detached tasks. Workers are detached threads, so a task still running when
// the process ends does not hold the exit up.
//
// A task that waits for something outside the program and of no bounded
// length (the user's answer to a dialog) says so with a TaskPool::Waiting
// scope. While it waits it does not count as a worker: the pool keeps its
// number of workers free for the queue, with a stand-in thread when needed,
// so that tasks waiting for the user cannot starve the others.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvel::toolkit {

class TaskPool {
  struct Queue;

 public:
  explicit TaskPool(unsigned workers);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::move_only_function<void()> task);

  // While it lives, the calling thread, when it is one of a pool's workers,
  // leaves its place to another; anywhere else it does nothing.
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    std::shared_ptr<Queue> queue_;
  };

 private:
  struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::move_only_function<void()>> tasks;
    unsigned workers = 0;  // threads that should be free to run tasks
    unsigned threads = 0;  // worker threads alive
    unsigned waiting = 0;  // of them, inside a Waiting scope
  };
  static void start_worker(const std::shared_ptr<Queue>& queue);
  static void work(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> queue_;
};

}  // namespace quorvel::toolkit
