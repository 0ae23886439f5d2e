// A reply body made while it goes out, for replies too large to hold whole: the maker appends bytes as it makes
// them and waits for room once a window of them is pending; the server sends them as fast as the client takes
// them and lets the maker go on once the pending bytes have gone. So a reply holds at most about its window,
// however long it is, and a slow client slows its maker (and the database rows behind it) instead of growing
// the service's memory.
//
// The maker and the server use one stream from the same executor (the connection's I/O thread): nothing locks.
// The maker ends the body with end(), or fail() when it cannot complete it (the connection is then cut after
// what went out, so the client sees an incomplete reply, never a complete wrong one). When the reply will not be
// read (the client went, the reply was cut, a HEAD request), the stream is gone: full() is false from then on and
// the maker should stop making.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/web/failure_cause.hpp"

namespace selatan::web {

class BodyStream {
 public:
  // Pieces of at least this many bytes go out (or the last, whatever its size): no write of a few bytes each.
  static constexpr std::size_t least_piece = 64 * 1024;

  explicit BodyStream(std::size_t window) : window_(window) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  std::size_t window() const { return window_; }

  // The maker's side.
  // Where the next bytes go; the reference stays valid for the stream's life.
  std::string& pending() { return pending_; }
  // Bytes were appended: the server sends them when it is ready (or drops them, once the stream is gone).
  void more() {
    if (gone_) return pending_.clear();
    wake_sender();
  }
  // A window of bytes waits to go out: the maker should wait for room (when_room) before making more.
  bool full() const { return !gone_ && pending_.size() >= window_; }
  // wake() is called once the pending bytes have gone out (at once when they have already, or when the stream is
  // gone), on the stream's executor. One wait at a time.
  void when_room(std::function<void()> wake) {
    if (!full()) return wake();
    room_ = std::move(wake);
  }
  void end() {
    ended_ = true;
    wake_sender();
  }
  void fail(FailureCause cause) {
    failure_ = std::move(cause);
    wake_sender();
  }
  bool gone() const { return gone_; }

  // The server's side.
  // Calls ready() once there is a piece to send (least_piece bytes, or a window when smaller), an end or a
  // failure (at once when there is).
  void when_ready(std::function<void()> ready) {
    if (has_news()) return ready();
    sender_ = std::move(ready);
  }
  // The pending bytes go to `into` (its earlier bytes are dropped, its room becomes the maker's, so two buffers
  // take turns and nothing is allocated per piece): the maker may make more.
  void take(std::string& into) {
    into.clear();
    into.swap(pending_);
    wake_maker();
  }
  bool ended() const { return ended_ && pending_.empty(); }
  const std::optional<FailureCause>& failure() const { return failure_; }
  // The reply will not be read: what is made from now on is dropped.
  void abandon() {
    gone_ = true;
    pending_.clear();
    sender_ = nullptr;
    wake_maker();
  }
  // The maker stopped without an end (its coroutine was destroyed as the server stopped): a reply that is not
  // whole, and nobody waits for the maker any more.
  void maker_stopped() {
    if (ended_ || failure_) return;
    failure_ = FailureCause{FailureKind::database, "the reply's maker stopped before its end"};
    room_ = nullptr;
    wake_sender();
    sender_ = nullptr;
  }

 private:
  bool has_news() const {
    return pending_.size() >= std::min(least_piece, window_) || ended_ || failure_;
  }
  void wake_sender() {
    if (sender_ && has_news()) std::exchange(sender_, nullptr)();
  }
  void wake_maker() {
    if (room_ && !full()) std::exchange(room_, nullptr)();
  }

  const std::size_t window_;
  std::string pending_;
  bool ended_ = false;
  bool gone_ = false;
  std::optional<FailureCause> failure_;
  std::function<void()> room_;    // the maker, waiting for room
  std::function<void()> sender_;  // the server, waiting for bytes
};

// Held by a maker for its whole run: a maker that stops without an end (its coroutine destroyed as the server
// stops) ends its stream, so that no server session waits for it.
struct MakerStops {
  std::shared_ptr<BodyStream> stream;
  ~MakerStops() { stream->maker_stopped(); }
};

}  // namespace selatan::web
