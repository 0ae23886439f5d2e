// The signed tokens verified already, by their SHA-256, each with its holder until its time is up, so that a
// token seen before costs a hash and a look-up rather than a signature's verification. Bounded: past its size the
// entry put in first is dropped. Used from every I/O thread at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/web/bearer_token.hpp"

namespace selatan::service {

class TokenCache {
 public:
  static constexpr std::size_t default_size = 10'000;
  explicit TokenCache(std::size_t size = default_size) : size_(size) {}

  // The holder of the token of this hash while `now` is before its end (seconds since 1970), or none.
  std::optional<web::Holder> find(const web::TokenHash& hash, double now) const;
  // Keeps the holder until `until`.
  void put(const web::TokenHash& hash, web::Holder holder, double until);
  std::size_t size() const;

 private:
  struct Hash {
    std::size_t operator()(const web::TokenHash& h) const {
      std::size_t v;
      static_assert(sizeof v <= sizeof h);
      __builtin_memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };
  struct Entry {
    web::Holder holder;
    double until;
  };
  const std::size_t size_;
  mutable std::mutex mutex_;
  std::unordered_map<web::TokenHash, Entry, Hash> entries_;
  std::deque<web::TokenHash> order_;  // the entries' hashes, the first put first
};

}  // namespace selatan::service
