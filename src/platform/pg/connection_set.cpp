// The connections of one I/O thread.
#include "platform/pg/connection_set.hpp"

#include "platform/pg/texts.hpp"

#include <boost/asio/detached.hpp>

namespace selatan::pg {
namespace {

constexpr std::string_view set_closed_text = "the connections were closed";

}  // namespace

ConnectionSet::ConnectionSet(boost::asio::any_io_executor executor, Settings settings, std::size_t size)
    : executor_(std::move(executor)), settings_(std::move(settings)), places_(size == 0 ? 1 : size) {}

ConnectionSet::~ConnectionSet() { close(); }

void ConnectionSet::close() {
  closed_ = true;
  for (auto& c : places_) {
    if (c) c->close();
    c.reset();
  }
}

void ConnectionSet::open_first() {
  if (closed_ || places_[0]) return;
  auto connection = places_[0] = AsyncConnection::make(executor_, settings_);
  boost::asio::co_spawn(
      executor_, [connection]() -> boost::asio::awaitable<void> { (void)co_await connection->connect(); },
      boost::asio::detached);
}

std::size_t ConnectionSet::open_connections() const {
  std::size_t n = 0;
  for (const auto& c : places_) n += c && !c->broken();
  return n;
}

std::shared_ptr<AsyncConnection> ConnectionSet::pick() {
  if (closed_) return nullptr;
  std::shared_ptr<AsyncConnection>* best = nullptr;
  std::shared_ptr<AsyncConnection>* free = nullptr;
  auto rank = [](const AsyncConnection& c) { return std::pair(!c.ready(), c.in_flight()); };
  for (auto& c : places_) {
    if (!c || c->broken()) {
      if (!free) free = &c;
    } else if (!best || rank(*c) < rank(**best)) {
      best = &c;
    }
  }
  if (free && (!best || rank(**best) > std::pair(false, std::size_t{0})))
    return *free = AsyncConnection::make(executor_, settings_);
  return *best;
}

boost::asio::awaitable<Result<void>> ConnectionSet::query(std::string_view sql, const orm::Params& params,
                                                          RowHandler on_row) {
  for (int attempt = 0;; ++attempt) {
    auto connection = pick();
    if (!connection) co_return fail(std::string(set_closed_text));
    Result<void> outcome = co_await connection->query(sql, params, on_row);
    if (outcome || attempt > 0 || !never_sent(outcome.error())) co_return outcome;
  }
}

boost::asio::awaitable<Result<Command>> ConnectionSet::exec(std::string_view sql, const orm::Params& params) {
  for (int attempt = 0;; ++attempt) {
    auto connection = pick();
    if (!connection) co_return fail(std::string(set_closed_text));
    Result<Command> outcome = co_await connection->exec(sql, params);
    if (outcome || attempt > 0 || !never_sent(outcome.error())) co_return outcome;
  }
}

}  // namespace selatan::pg
