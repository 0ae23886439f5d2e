// The connections of one I/O thread.
#include "platform/pg/connection_set.hpp"

#include <tuple>
#include <utility>

#include "platform/pg/texts.hpp"

#include <boost/asio/detached.hpp>

namespace selatan::pg {
namespace {

constexpr std::string_view set_closed_text = "the connections were closed";

}  // namespace

ConnectionSet::ConnectionSet(boost::asio::any_io_executor executor, Settings settings, std::size_t size,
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
  }
  count_usage();
}

void ConnectionSet::close() {
  closed_ = true;
  for (auto& p : places_) {
    if (p.connection) p.connection->close();
    p = Place{};
  }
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
  const auto now = std::chrono::steady_clock::now();
  Place* best = nullptr;
  Place* free = nullptr;
  // Lower ranks first: ready before not ready, flowing before stalled, then the listing side, then (for a short
  // query) one whose batch of reads is open, so that the short reads of one turn go out together, then the fewest
  // in flight.
  const bool short_query = length == Length::short_query;
  auto rank = [&](const Place& p) {
    const bool other_side = short_query ? p.listings > 0 : p.listings == 0;
    return std::tuple(!p.connection->ready(), p.connection->stalled(now, stall_after), other_side,
                      !(short_query && p.connection->batch_open()), p.connection->in_flight());
  };
  for (std::size_t i = 0; i < places_.size(); ++i) {
    Place& p = places_[i];
    if (!p.connection || p.connection->broken()) {
      if (!free && i < size_) free = &p;
    } else if (!best || rank(p) < rank(*best)) {
      best = &p;
    }
  }
  const bool stalled = best && best->connection->stalled(now, stall_after);
  // A new connection when the best one is busy, or carries listings a short query would wait behind; one still
  // connecting with nothing waiting on it will do (a new one could not be quicker).
  const bool best_will_do = best && !stalled &&
                            (best->connection->in_flight() == 0 ||
                             (short_query && best->listings == 0 && best->connection->batch_open()) ||
                             (!short_query && best->listings > 0));
  if (!free && stalled) {
    // Every connection is stalled: a spare one, in a place past the set's size.
    for (std::size_t i = size_; i < places_.size() && !free; ++i)
      if (!places_[i].connection || places_[i].connection->broken()) free = &places_[i];
  }
  if (free && !best_will_do) {
    *free = Place{AsyncConnection::make(executor_, settings_), 0};
    return free;
  }
  return best;
}

boost::asio::awaitable<Result<void>> ConnectionSet::query(std::string_view sql, const orm::Params& params,
                                                          RowHandler on_row, Length length) {
  CountedQuery counted(gauges_);
  for (int attempt = 0;; ++attempt) {
    Place* place = pick(length);
    if (!place) co_return fail(std::string(set_closed_text));
    auto connection = place->connection;
    started(*place, length);
    Result<void> outcome = co_await connection->query(sql, params, on_row);
    ended(connection, length);
    if (outcome || attempt > 0 || !never_sent(outcome.error())) co_return outcome;
  }
}

boost::asio::awaitable<Result<Command>> ConnectionSet::exec(std::string_view sql, const orm::Params& params) {
  CountedQuery counted(gauges_);
  for (int attempt = 0;; ++attempt) {
    Place* place = pick(Length::short_query);
    if (!place) co_return fail(std::string(set_closed_text));
    auto connection = place->connection;
    started(*place, Length::short_query);
    Result<Command> outcome = co_await connection->exec(sql, params);
    ended(connection, Length::short_query);
    if (outcome || attempt > 0 || !never_sent(outcome.error())) co_return outcome;
  }
}

}  // namespace selatan::pg
