#include "toolkit/task_pool.hpp"

#include <thread>

namespace quorvel::toolkit {
namespace {
// The queue of the pool whose worker this thread is, if any.
thread_local std::weak_ptr<void> current_queue;
}  // namespace

TaskPool::TaskPool(unsigned workers) : queue_(std::make_shared<Queue>()) {
  std::lock_guard guard(queue_->lock);
  queue_->workers = workers;
  for (unsigned i = 0; i < workers; ++i) start_worker(queue_);
}

// With the queue's lock held.
void TaskPool::start_worker(const std::shared_ptr<Queue>& queue) {
  ++queue->threads;
  std::thread(work, queue).detach();
}

void TaskPool::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard guard(queue_->lock);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

void TaskPool::work(std::shared_ptr<Queue> queue) {
  current_queue = queue;
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock guard(queue->lock);
      auto surplus = [&] { return queue->threads - queue->waiting > queue->workers; };
      queue->ready.wait(guard, [&] { return !queue->tasks.empty() || surplus(); });
      // A stand-in whose waiting worker is back ends here.
      if (surplus()) {
        --queue->threads;
        return;
      }
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

TaskPool::Waiting::Waiting() : queue_(std::static_pointer_cast<Queue>(current_queue.lock())) {
  if (!queue_) return;
  std::lock_guard guard(queue_->lock);
  ++queue_->waiting;
  if (queue_->threads - queue_->waiting < queue_->workers) start_worker(queue_);
}

TaskPool::Waiting::~Waiting() {
  if (!queue_) return;
  {
    std::lock_guard guard(queue_->lock);
    --queue_->waiting;
  }
  // Wakes all idle threads, since a surplus is noticed only by a thread that rechecks the counts
  // under the lock.
  queue_->ready.notify_all();
}

}  // namespace quorvel::toolkit
