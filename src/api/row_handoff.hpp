// Records handed from a read on an I/O thread to a worker that blocks (a file being written), a batch at a time,
// with back-pressure: once `capacity` records wait, the read holds its rows (the database and its socket then
// wait too) until the worker has taken them. The reader's side is a records source's on_record (pg::Records
// calls full() and when_room() on it); the worker takes batches until the read has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/asio/asio.hpp"
#include "platform/result/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::api {

template <class Row>
class RowHandoff : public std::enable_shared_from_this<RowHandoff<Row>> {
 public:
  RowHandoff(boost::asio::any_io_executor reader, std::size_t capacity)
      : reader_(std::move(reader)), capacity_(capacity), finished_(reader_) {
    finished_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // The reader's side: a copyable on_record for pg::Records, all its calls on the reader's executor.
  struct Feed {
    std::shared_ptr<RowHandoff> to;
    void operator()(const Row& row) const { to->push(row); }
    bool full() const { return to->full(); }
    void when_room(std::function<void()> wake) const { to->when_room(std::move(wake)); }
  };
  static Feed feed(std::shared_ptr<RowHandoff> handoff) { return Feed{std::move(handoff)}; }

  // The read has ended, well or not: the worker's last take() gives what is left, then false. Only the first
  // close counts.
  void close(Result<void> read) {
    std::lock_guard lock(mu_);
    if (read_) return;
    read_ = std::move(read);
    ready_.notify_one();
  }

  // The worker is done: its outcome, which outcome() gives on the reader's executor.
  void done(Result<void> outcome) {
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
    }
    boost::asio::post(reader_, [self = this->shared_from_this()] { self->finished_.cancel(); });
  }
  // On the reader's executor: waits for the worker's outcome.
  boost::asio::awaitable<Result<void>> outcome() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (outcome_) co_return *outcome_;
      }
      boost::system::error_code ignored;
      co_await finished_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

  // The worker's side. Waits for records (or the read's end) and moves those that wait into `batch`; false once
  // the read has ended and nothing is left.
  bool take(std::vector<Row>& batch) {
    std::function<void()> wake;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !waiting_.empty() || read_; });
      if (waiting_.empty()) return false;
      batch.swap(waiting_);
      waiting_.clear();
      wake = std::exchange(room_, nullptr);
    }
    if (wake) boost::asio::post(reader_, std::move(wake));
    return true;
  }
  // Once take() gave false: how the read ended.
  Result<void> read() const {
    std::lock_guard lock(mu_);
    return read_ ? *read_ : Result<void>{};
  }
  // The worker gives up (its file failed): records from now on are dropped and the read is never held.
  void stop() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      waiting_.clear();
      wake = std::exchange(room_, nullptr);
    }
    if (wake) boost::asio::post(reader_, std::move(wake));
  }

 private:
  void push(const Row& row) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    waiting_.push_back(row);
    if (waiting_.size() == 1) ready_.notify_one();
  }
  bool full() const {
    std::lock_guard lock(mu_);
    return !stopped_ && waiting_.size() >= capacity_;
  }
  void when_room(std::function<void()> wake) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_ && waiting_.size() >= capacity_) {
        room_ = std::move(wake);
        return;
      }
    }
    boost::asio::post(reader_, std::move(wake));
  }

  const boost::asio::any_io_executor reader_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Row> waiting_;
  std::function<void()> room_;  // the reader, holding its rows until these are taken
  std::optional<Result<void>> read_;
  bool stopped_ = false;
  std::optional<Result<void>> outcome_;  // the worker's
  boost::asio::steady_timer finished_;   // the reader waits on it for the outcome
};

}  // namespace selatan::api
