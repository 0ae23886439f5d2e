// The few pipelined connections one I/O thread owns: opened as its load asks for them, up to its size; a read
// goes to the connection with the fewest queries in flight; a broken connection is dropped and its place taken
// by a new one on the next query. A listing (a query that may stream many rows, as slowly as its client reads them)
// goes onto a connection that carries no other listing, opening one past the set's size when every open one
// carries one, as long as listings leave two places to short reads and writes, however many places earlier load
// opened; past that bound a listing waits its turn here, in order, and the wait does not count against its
// deadline. Short queries keep off connections with a listing, so a short query never waits behind a listing. A
// connection that has heard nothing from the server for a while with statements outstanding (its head statement
// waits on a lock, say) is stalled: reads keep off it, and when every connection is stalled the set opens up to
// spare_connections more, so that a statement stuck on a lock holds up only what was sent behind it; and a short
// read sent behind it (in the same batch, or before the connection counted as stalled) is taken back once the
// connection stalls, while the server has not started on it, and goes out on another connection. While every
// connection is stalled, held or draining and no place is free, a short read looks again every few milliseconds
// for one that flows rather than queue behind one. A connection whose head statement's rows are held by their
// reader counts as stalled from the first moment of the hold.
//
// A write goes alone: onto a connection with nothing in flight, which takes nothing else until the write has its
// verdict, so that the write is the statement its deadline's cancel stops and nothing waits behind it. Writes
// hold at most spare_connections connections at once, so the set's own size always stays for reads however many
// writes wait on a lock; further writes queue here, in order, for up to a query deadline (never sent: they fail
// as not done).
//
// A short read ends no later than a query deadline from when it was asked, whatever it waited on (a connection
// opening or draining, a frozen statement ahead of it, a resend); a listing no later than a deadline from when it
// had its place, until its server starts on it.
//
// A read whose connection breaks before its result is whole (a backend ended, the database restarted) is sent
// again on another connection, a little later each time, within resend_window, when no row came yet or its
// caller can take the rows again from the first; a query that never reached the
// server is sent once more at once. Used on one executor only, like its connections.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/pg/async_connection.hpp"
#include "platform/pg/usage_gauges.hpp"

namespace selatan::pg {

class ConnectionSet {
 public:
  // gauges, when given, get this set's share of the connections and queries in use.
  ConnectionSet(boost::asio::any_io_executor executor, ConnectionOptions settings, std::size_t size = 2,
                std::shared_ptr<UsageGauges> gauges = nullptr);
  // Closes the connections.
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  enum class Length { short_query, listing };
  // Whether a read is sent again when its connection breaks (a probe asks the database as it is, once).
  enum class Resend { when_lost, never };
  static constexpr std::size_t spare_connections = 4;
  static constexpr std::chrono::milliseconds stall_after{200};
  static constexpr std::chrono::milliseconds resend_window{5'000};
  // A short read still waiting behind another statement when its connection stalls goes out on another one, up to
  // this many times.
  static constexpr int max_moves = 3;

  // As AsyncConnection's, on the connection this set picks for a query of that length. A read whose connection
  // breaks after rows came is sent again only when start_over is given, which is called first. hold, when given,
  // is the reader's hold on the rows, on whichever connection carries them.
  boost::asio::awaitable<Result<void>> query(std::string_view sql, const orm::Params& params, RowHandler on_row,
                                             Length length = Length::short_query, Resend resend = Resend::when_lost,
                                             const StartOver& start_over = {},
                                             std::shared_ptr<RowHold> hold = nullptr);
  // As AsyncConnection's, alone on a connection; waits its turn when writes hold spare_connections already.
  boost::asio::awaitable<Result<Command>> exec(std::string_view sql, const orm::Params& params);

  // Starts opening the first connection, so that the first query finds it open or on its way; a failure to open
  // is the first query's to see, and that query opens another.
  void open_first();

  // Fails whatever is in flight, closes every connection; later queries fail.
  void close();
  // The connections open or opening, broken ones left out.
  std::size_t open_connections() const;

 private:
  // The place of the next read: among the connections no write holds, the ready ones first, the one with the
  // fewest queries in flight (a listing's first, for a listing; one without a listing first, for a short query),
  // or a new connection in a free place when every one open has queries in flight (up to the set's size, or past
  // it when every one is stalled or held); null once closed.
  struct Place {
    std::shared_ptr<AsyncConnection> connection;
    std::size_t listings = 0;  // this set's listings in flight on it
    std::size_t queries = 0;   // this set's queries in flight on it, the listings among them
    bool writing = false;      // held by a write
  };
  Place* pick(Length length);
  // Nothing holds up what is sent on the place's connection now: no hold, drain or stall.
  static bool flows(const Place& place);
  // The place of a short read, once one flows (or when its end is near); null once closed.
  boost::asio::awaitable<Place*> flowing_place(std::chrono::steady_clock::time_point until);
  Place* pick_for_listing();
  // Places that listings leave to short reads and writes.
  static constexpr std::size_t places_for_others = 2;
  // A connection for a write alone, once one is free and writes hold fewer than spare_connections; null once
  // closed or when none came by `until`.
  boost::asio::awaitable<Place*> place_for_write(std::chrono::steady_clock::time_point until);
  Place* free_for_write();
  // A place for a listing once pick_for_listing finds one, in order of arrival; null once closed. The wait does
  // not count against the listing's deadline.
  boost::asio::awaitable<Place*> place_for_listing();
  // Waits in the line until find gives a place, looking again whenever the one ahead got one or a query ended;
  // null once closed or at `until`.
  boost::asio::awaitable<Place*> wait_turn(std::deque<boost::asio::steady_timer*>& line, Place* (ConnectionSet::*find)(),
                                           std::chrono::steady_clock::time_point until);
  // Lets the first write and the first listing in line look again.
  void wake_first_in_line();
  // A query of this set goes to the place's connection, and is counted there while it runs.
  void started(Place& place, Length length);
  // ...and has ended: no longer counted on the place that still keeps its connection, if one does.
  void ended(const std::shared_ptr<AsyncConnection>& connection, Length length);
  // Brings this set's share of the gauges up to date.
  void count_usage();
  class CountedQuery;

  boost::asio::any_io_executor executor_;
  ConnectionOptions settings_;
  std::size_t size_;
  std::vector<Place> places_;  // size_ + spare_connections, for reads and writes alike
  bool closed_ = false;
  std::deque<boost::asio::steady_timer*> waiting_writes_;    // in order of arrival
  std::deque<boost::asio::steady_timer*> waiting_listings_;  // in order of arrival
  std::shared_ptr<UsageGauges> gauges_;
  int64_t counted_open_ = 0, counted_busy_ = 0;  // this set's share, as last added to the gauges
};

}  // namespace selatan::pg
