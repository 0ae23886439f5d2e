// The bounded worker pool.
#include "platform/web/worker_pool.hpp"

#include <algorithm>

namespace selatan::web {

// Producers and workers meet at one queue under mutex_: try_post appends a job and wakes a worker,
// and work() takes it from the front and runs it with the lock released. stop() sets stopping_,
// which ends each worker at its next check, then joins them.
WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit)
    : thread_count_(std::max<std::size_t>(1, threads)), queue_limit_(queue_limit) {
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::try_post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Jobs running or waiting: at most one per worker plus queue_limit_.
    if (stopping_ || running_ + queue_.size() >= thread_count_ + queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  // Declared outside the locked block, so the dropped jobs are destroyed after mutex_ is released.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::work() {
  boost::asio::io_context loop(1);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job(loop);
    } catch (...) {
    }
    // Destroys what the job captured while the lock is free and the job still counts as running.
    job = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace selatan::web
