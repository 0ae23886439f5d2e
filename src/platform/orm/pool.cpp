// The connection pool.
#include "platform/orm/pool.hpp"

namespace selatan::orm {

Pool::Pool(std::string conninfo, std::size_t max_open, int connect_timeout_s)
    : conninfo_(std::move(conninfo)), max_open_(max_open ? max_open : 1), connect_timeout_s_(connect_timeout_s) {}

Pool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_));
}

Pool::Lease Pool::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_open_; });
  // An idle connection the server ended meanwhile is dropped before any statement is sent on it, so that no
  // request fails for it; a statement the server has received is never sent again.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (c->still_open()) return Lease(*this, std::move(c));
    c.reset();
    lock.lock();
    --open_;
  }
  ++open_;
  Notices notices = notices_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<Connection>(conninfo_, connect_timeout_s_, std::move(notices)));
  } catch (...) {
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (c->ok()) {
    idle_.push_back(std::move(c));
  } else {
    c.reset();
    --open_;
  }
  freed_.notify_one();
}

void Pool::set_notices(Notices notices) {
  std::lock_guard lock(mu_);
  notices_ = std::move(notices);
  for (auto& c : idle_) c->set_notices(notices_);
}

void Pool::close() {
  std::lock_guard lock(mu_);
  open_ -= idle_.size();
  idle_.clear();
}

}  // namespace selatan::orm
