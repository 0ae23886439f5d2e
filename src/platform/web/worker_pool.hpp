// A fixed set of worker threads that run jobs which may block (handlers), with a bounded queue of waiting jobs:
// a job that finds every worker busy and the queue full is refused, never queued without bound. Each worker has
// an event loop of its own, handed to every job it runs, so that a job can run a coroutine to completion there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/web/asio.hpp"

namespace selatan::web {

class WorkerPool {
 public:
  // A job, given the event loop of the worker that runs it.
  using Job = std::function<void(boost::asio::io_context&)>;

  // `threads` workers (at least one); at most `queue_limit` jobs wait for a worker (0: a job is taken only when a
  // worker is free), so at most threads + queue_limit jobs are taken at once.
  WorkerPool(std::size_t threads, std::size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the job was refused (queue full, or the pool stopped). An exception escaping a job is dropped.
  bool try_post(Job job);

  // Drops the waiting jobs, waits for the running ones, joins the workers. Idempotent.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  const std::size_t thread_count_;
  const std::size_t queue_limit_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace selatan::web
