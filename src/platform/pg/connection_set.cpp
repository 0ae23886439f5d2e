// The connections of one I/O thread.
#include "platform/pg/connection_set.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/pg/retry_pauses.hpp"
#include "platform/pg/texts.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::pg {
namespace {

constexpr std::string_view set_closed_text = "the connections were closed";

std::string no_room_text(std::chrono::milliseconds waited) {
  return std::string(not_sent_text) + "no connection was free for the write within " +
         std::to_string(waited.count()) + " ms";
}

}  // namespace

ConnectionSet::ConnectionSet(boost::asio::any_io_executor executor, ConnectionOptions settings, std::size_t size,
                             std::shared_ptr<UsageGauges> gauges)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      size_(size == 0 ? 1 : size),
      places_(size_ + spare_connections),
      gauges_(std::move(gauges)) {}

// A query counted among the queries in flight while its coroutine lives. It holds the gauges, not the set: a
// coroutine may be destroyed after its set, when the I/O thread's loop ends.
class ConnectionSet::CountedQuery {
 public:
  explicit CountedQuery(std::shared_ptr<UsageGauges> gauges) : gauges_(std::move(gauges)) {
    if (gauges_) ++gauges_->queries;
  }
  ~CountedQuery() {
    if (gauges_) --gauges_->queries;
  }
  CountedQuery(const CountedQuery&) = delete;
  CountedQuery& operator=(const CountedQuery&) = delete;

 private:
  std::shared_ptr<UsageGauges> gauges_;
};

ConnectionSet::~ConnectionSet() {
  close();
  count_usage();
}

void ConnectionSet::count_usage() {
  if (!gauges_) return;
  int64_t open = 0, busy = 0;
  for (const auto& p : places_) {
    if (!p.connection || p.connection->broken()) continue;
    ++open;
    busy += p.queries > 0;
  }
  // Only a change touches the shared gauges: the other I/O threads' sets add to them too.
  if (open != counted_open_) gauges_->open += open - std::exchange(counted_open_, open);
  if (busy != counted_busy_) gauges_->busy += busy - std::exchange(counted_busy_, busy);
}

void ConnectionSet::started(Place& place, Length length) {
  ++place.queries;
  if (length == Length::listing) ++place.listings;
  count_usage();
}

void ConnectionSet::ended(const std::shared_ptr<AsyncConnection>& connection, Length length) {
  for (auto& p : places_) {
    if (p.connection != connection) continue;
    if (p.queries > 0) --p.queries;
    if (length == Length::listing && p.listings > 0) --p.listings;
    p.writing = false;
  }
  count_usage();
  wake_first_in_line();
}

void ConnectionSet::close() {
  closed_ = true;
  for (auto& p : places_) {
    if (p.connection) p.connection->close();
    p = Place{};
  }
  for (auto* waiting : waiting_writes_) waiting->cancel();
  for (auto* waiting : waiting_listings_) waiting->cancel();
}

void ConnectionSet::wake_first_in_line() {
  if (!waiting_writes_.empty()) waiting_writes_.front()->cancel();
  if (!waiting_listings_.empty()) waiting_listings_.front()->cancel();
}

void ConnectionSet::open_first() {
  if (closed_ || places_[0].connection) return;
  auto connection = places_[0].connection = AsyncConnection::make(executor_, settings_);
  boost::asio::co_spawn(
      executor_, [connection]() -> boost::asio::awaitable<void> { (void)co_await connection->connect(); },
      boost::asio::detached);
}

std::size_t ConnectionSet::open_connections() const {
  std::size_t n = 0;
  for (const auto& p : places_) n += p.connection && !p.connection->broken();
  return n;
}

ConnectionSet::Place* ConnectionSet::pick(Length length) {
  if (closed_) return nullptr;
  if (length == Length::listing) return pick_for_listing();
  const auto now = std::chrono::steady_clock::now();
  Place* best = nullptr;
  Place* free = nullptr;
  // Lower ranks first: flowing before stalled, held or draining (one still opening flows), ready before not
  // ready, then connections without a listing, then one whose batch of reads is open, so that the short reads of
  // one turn go out together, then the fewest in flight.
  auto stuck = [&](const Place& p) {
    return p.connection->held() || p.connection->draining() || p.connection->stalled(now, stall_after);
  };
  auto rank = [&](const Place& p) {
    return std::tuple(stuck(p), !p.connection->ready(), p.listings > 0, !p.connection->batch_open(),
                      p.connection->in_flight());
  };
  std::size_t reading = 0;  // connections open for reads
  for (auto& p : places_) {
    if (!p.connection || p.connection->broken()) {
      if (!free) free = &p;
    } else if (!p.writing) {
      ++reading;
      if (!best || rank(p) < rank(*best)) best = &p;
    }
  }
  const bool stalled = best && stuck(*best);
  // Reads open up to the set's size; past it only when every connection of theirs is stalled, held or carries a
  // listing.
  if (reading >= size_ && best && !stalled && best->listings == 0) free = nullptr;
  // A new connection when the best one is busy, or carries listings the query would wait behind; one still
  // connecting with nothing waiting on it will do (a new one could not be quicker).
  const bool best_will_do = best && !stalled &&
                            (best->connection->in_flight() == 0 ||
                             (best->listings == 0 && best->connection->batch_open()));
  if (free && !best_will_do) {
    *free = Place{AsyncConnection::make(executor_, settings_), 0};
    return free;
  }
  return best;
}

// A listing may be read slowly for as long as its client takes (its rows held meanwhile), and whatever is sent
// behind it waits as long: it goes onto a connection that carries no listing, opening one when every open one
// does, as long as listings leave places_for_others of the set's places to short reads and writes (open or not:
// earlier load may have opened every place); null when that bound is reached, and the listing waits its turn.
ConnectionSet::Place* ConnectionSet::pick_for_listing() {
  const auto now = std::chrono::steady_clock::now();
  Place* best = nullptr;
  Place* free = nullptr;
  std::size_t listing_places = 0;
  auto rank = [&](const Place& p) {
    return std::tuple(!p.connection->ready(),
                      p.connection->held() || p.connection->draining() || p.connection->stalled(now, stall_after),
                      p.connection->in_flight());
  };
  for (auto& p : places_) {
    if (!p.connection || p.connection->broken()) {
      if (!free) free = &p;
    } else if (p.listings > 0) {
      ++listing_places;
    } else if (!p.writing && (!best || rank(p) < rank(*best))) {
      best = &p;
    }
  }
  if (listing_places + places_for_others >= places_.size()) return nullptr;
  if (best && flows(*best)) return best;
  if (free) return &(*free = Place{AsyncConnection::make(executor_, settings_), 0});
  return nullptr;
}

boost::asio::awaitable<Result<void>> ConnectionSet::query(std::string_view sql, const orm::Params& params,
                                                          RowHandler on_row, Length length, Resend resend,
                                                          const StartOver& start_over,
                                                          std::shared_ptr<RowHold> hold) {
  CountedQuery counted(gauges_);
  const auto asked = std::chrono::steady_clock::now();
  const auto window = std::min<std::chrono::milliseconds>(resend_window, settings_.query_deadline);
  RetryPauses pauses(std::chrono::milliseconds(50), asked + window);
  // A short read ends by its deadline from when it was asked, whatever it waits on (a connect, a drain, a frozen
  // statement ahead of it, a resend); a listing by its deadline from when it has its place, each time.
  auto until = asked + settings_.query_deadline;
  int moves = 0;  // times taken back from behind a stalled statement
  bool rows_came = false;  // once a row went to the caller, the read starts over only with start_over
  const RowHandler counting = [&on_row, &rows_came](const orm::PgResult& row) {
    rows_came = true;
    if (on_row) on_row(row);
  };
  for (int attempt = 0;; ++attempt) {
    Place* place = length == Length::listing ? co_await place_for_listing() : pick(length);
    if (place && length == Length::short_query && !flows(*place)) place = co_await flowing_place(until);
    if (!place) co_return fail(std::string(set_closed_text));
    if (length == Length::listing) until = std::chrono::steady_clock::now() + settings_.query_deadline;
    auto connection = place->connection;
    started(*place, length);
    const auto sync = length == Length::listing ? AsyncConnection::Sync::own : AsyncConnection::Sync::shared;
    const AsyncConnection::Bounds bounds{
        until, length == Length::short_query && moves < max_moves ? stall_after : std::chrono::milliseconds(0)};
    Result<void> outcome = co_await connection->query(sql, params, counting, sync, hold, bounds);
    ended(connection, length);
    if (outcome) co_return outcome;
    if (length == Length::short_query && std::chrono::steady_clock::now() >= until) co_return outcome;
    if (outcome.error() == moved_text && !closed_) {
      ++moves;
      continue;
    }
    if (attempt == 0 && never_sent(outcome.error())) continue;
    const bool lost = (connection->broken() || session_ended(outcome.error())) && (!rows_came || start_over) &&
                      outcome.error() != deadline_text(settings_.query_deadline);
    if (!lost || resend == Resend::never || closed_) co_return outcome;
    if (std::exchange(rows_came, false)) start_over();
    // A new connection failed as well: the database may be restarting.
    if (attempt > 0 && !co_await pauses.next()) co_return outcome;
  }
}

boost::asio::awaitable<Result<Command>> ConnectionSet::exec(std::string_view sql, const orm::Params& params) {
  CountedQuery counted(gauges_);
  const auto queued_until = std::chrono::steady_clock::now() + settings_.query_deadline;
  for (int attempt = 0;; ++attempt) {
    Place* place = co_await place_for_write(queued_until);
    if (!place) co_return fail(closed_ ? std::string(set_closed_text) : no_room_text(settings_.query_deadline));
    auto connection = place->connection;
    place->writing = true;
    started(*place, Length::short_query);
    Result<Command> outcome = co_await connection->exec(sql, params);
    ended(connection, Length::short_query);
    if (outcome || attempt > 0 || !never_sent(outcome.error())) co_return outcome;
  }
}

ConnectionSet::Place* ConnectionSet::free_for_write() {
  std::size_t writing = 0;
  Place* idle = nullptr;
  Place* free = nullptr;
  for (auto& p : places_) {
    if (!p.connection || p.connection->broken()) {
      if (!free) free = &p;
    } else if (p.writing) {
      ++writing;
    } else if (!idle && p.queries == 0 && p.connection->idle()) {
      idle = &p;
    }
  }
  if (writing >= spare_connections) return nullptr;
  if (idle) return idle;
  if (free) *free = Place{AsyncConnection::make(executor_, settings_)};
  return free;
}

bool ConnectionSet::flows(const Place& place) {
  const AsyncConnection& c = *place.connection;
  return !c.held() && !c.draining() && !c.stalled(std::chrono::steady_clock::now(), stall_after);
}

// Behind a stalled or held statement a short read would wait as long as that statement does: while every
// connection of the set is so (and no place is free), the read looks again every few milliseconds, until one
// flows or its end is near.
boost::asio::awaitable<ConnectionSet::Place*> ConnectionSet::flowing_place(std::chrono::steady_clock::time_point until) {
  constexpr auto look_every = std::chrono::milliseconds(10);
  for (;;) {
    Place* place = pick(Length::short_query);
    const auto now = std::chrono::steady_clock::now();
    if (!place || now + look_every >= until || flows(*place)) co_return place;
    boost::asio::steady_timer pause(executor_, look_every);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

boost::asio::awaitable<ConnectionSet::Place*> ConnectionSet::place_for_write(std::chrono::steady_clock::time_point until) {
  co_return co_await wait_turn(waiting_writes_, &ConnectionSet::free_for_write, until);
}

boost::asio::awaitable<ConnectionSet::Place*> ConnectionSet::place_for_listing() {
  co_return co_await wait_turn(waiting_listings_, &ConnectionSet::pick_for_listing,
                               std::chrono::steady_clock::time_point::max());
}

// The first in line is woken when a query ends; it also looks again every few milliseconds, since a connection
// also becomes idle, or flows again, when a read nobody waits for any more comes back.
boost::asio::awaitable<ConnectionSet::Place*> ConnectionSet::wait_turn(std::deque<boost::asio::steady_timer*>& line,
                                                                       Place* (ConnectionSet::*find)(),
                                                                       std::chrono::steady_clock::time_point until) {
  if (closed_) co_return nullptr;
  if (line.empty())
    if (Place* place = (this->*find)()) co_return place;
  boost::asio::steady_timer turn(executor_);
  line.push_back(&turn);
  struct LeavesTheLine {
    std::deque<boost::asio::steady_timer*>& line;
    boost::asio::steady_timer* turn;
    ~LeavesTheLine() { std::erase(line, turn); }
  } leaves{line, &turn};
  auto wake_next = [&line] {
    if (!line.empty()) line.front()->cancel();
  };
  for (;;) {
    if (closed_) co_return nullptr;
    const bool first = line.front() == &turn;
    if (first) {
      if (Place* place = (this->*find)()) {
        line.pop_front();
        wake_next();  // there may be room for the next one too
        co_return place;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      if (first) {
        line.pop_front();
        wake_next();
      }
      co_return nullptr;
    }
    turn.expires_at(first ? std::min(until, now + std::chrono::milliseconds(20)) : until);
    boost::system::error_code woken;
    co_await turn.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  }
}

}  // namespace selatan::pg
