#include "toolkit/task_pool.hpp"

#include <memory>
#include <thread>

namespace quorvel::toolkit {

TaskPool::TaskPool(unsigned workers) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < workers; ++i) std::thread(work, queue_).detach();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard guard(queue_->lock);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

void TaskPool::work(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(queue->lock);
      queue->ready.wait(guard, [&] { return !queue->tasks.empty(); });
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

}  // namespace quorvel::toolkit
