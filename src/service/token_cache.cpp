// The verified tokens' cache.
#include "service/token_cache.hpp"

namespace selatan::service {

std::optional<web::Holder> TokenCache::find(const web::TokenHash& hash, double now) const {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(hash);
  if (found == entries_.end() || !(now < found->second.until)) return std::nullopt;
  return found->second.holder;
}

void TokenCache::put(const web::TokenHash& hash, web::Holder holder, double until) {
  std::lock_guard guard(mutex_);
  if (const auto found = entries_.find(hash); found != entries_.end()) {
    found->second = {std::move(holder), until};
    return;
  }
  // The first put go first; an expired one among the newer stays until its turn, found as none meanwhile.
  while (!order_.empty() && entries_.size() >= size_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  if (size_ == 0) return;
  entries_.emplace(hash, Entry{std::move(holder), until});
  order_.push_back(hash);
}

std::size_t TokenCache::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace selatan::service
