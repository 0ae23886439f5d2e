// Record queries and single-record writes over the calling I/O thread's pipelined connections, awaited: the
// statements and row mapping of the records layer (orm/record_statements.hpp, orm/row_mapper.hpp), which the
// nightly job's blocking read (orm/each_record.hpp) shares. A failure comes back as a failed Result with the
// database's or the client's text (a write whose fate is unknown with Failure::outcome_unknown set); what a
// caller's on_record throws goes on to the caller.
//
// Arguments are read until the returned awaitable ends: await it at once, and keep what it gives in a variable of
// its own: g++ 12 mishandles class-type temporaries inside an expression that holds a co_await (it may destroy
// one twice, or read one after its end), so none is made there.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "platform/orm/record_statements.hpp"
#include "platform/orm/row_mapper.hpp"
#include "platform/pg/thread_connections.hpp"

namespace selatan::pg {

// A reader of records that may have no room for the next one: full() says so after a record, and
// when_room(wake) asks it to call wake() (on the same executor, at once if it has room already) when it has.
template <class F>
concept FillingReader = requires(F& reader, std::function<void()> wake) {
  { std::as_const(reader).full() } -> std::convertible_to<bool>;
  reader.when_room(std::move(wake));
};

class Records {
 public:
  // zone: the database's zone, in which times are written and read back. listings, when given, are the
  // connections that listings read on (a replica's); short reads and writes stay on connections.
  Records(ThreadConnections& connections, const date::time_zone* zone, ThreadConnections* listings = nullptr)
      : connections_(connections), listings_(listings ? *listings : connections), zone_(zone) {}

  // Every row of the record's table (a listing), or those whose field equals the value (a short query), each
  // handed to on_record(const R&) as it arrives, none of them kept: one record takes row after row. When
  // on_record.start_over() is there, a read whose connection breaks after some rows is sent again: start_over()
  // first, then the rows from the first. When on_record has full() and when_room(wake) (a FillingReader), a
  // record after which it is full holds the rest of the rows until it calls wake: meanwhile nothing more is read
  // from the database, whose server waits, and the read's deadline stands still. The read ends only after that.
  template <record::Persistent R, class F>
  boost::asio::awaitable<Result<void>> each(F&& on_record) const {
    return stream<R>(orm::every_row_statement<R>(), {}, std::forward<F>(on_record), ConnectionSet::Length::listing);
  }
  template <record::Persistent R, class V, class F>
  boost::asio::awaitable<Result<void>> each_filtered(std::string_view field, const V& value, F&& on_record) const {
    Result<orm::FilterQuery> query = orm::filter_query<R>(field, value, zone_);
    if (!query) return failed(query.error());
    return stream<R>(std::move(query->sql), std::move(query->params), std::forward<F>(on_record),
                     ConnectionSet::Length::short_query);
  }
  // A free query with "?" placeholders, a listing; rows mapped by column name.
  template <record::Described R, class F>
  boost::asio::awaitable<Result<void>> each_raw(std::string_view sql, const std::vector<orm::Value>& args,
                                                F&& on_record) const {
    Result<orm::Params> params = orm::caught([&] { return orm::params_of(args, zone_); });
    if (!params) return failed(params.error());
    return stream<R>(orm::positional(sql), std::move(params).value(), std::forward<F>(on_record),
                     ConnectionSet::Length::listing);
  }

  // Every row of the record's table, kept.
  template <record::Persistent R>
  boost::asio::awaitable<Result<std::vector<R>>> all() const {
    std::vector<R> rows;
    Result<void> read = co_await each<R>([&](const R& r) { rows.push_back(r); });
    if (!read) co_return Failure{read.error()};
    co_return rows;
  }

  // Inserts the record (its key left out while it is 0), stamps its zero auto_now times and sets its key to the
  // new row's.
  template <record::Persistent R>
  boost::asio::awaitable<Result<int64_t>> insert(R& r) const {
    Result<orm::RecordWrite> write = orm::insert_of(r, zone_);
    if (!write) co_return write.failure();
    const orm::RecordWrite& w = *write;
    ConnectionSet& set = connections_.here(co_await boost::asio::this_coro::executor);
    Result<Command> inserted = co_await set.exec(w.sql, w.params);
    if (!inserted) co_return inserted.failure();
    const int64_t id = orm::first_integer(inserted->rows);
    if (w.explicit_key) {
      const std::string sql = orm::key_sequence_statement(orm::info<R>());
      const orm::Params none;
      Result<Command> moved = co_await set.exec(sql, none);
      if (!moved) co_return moved.failure();
    }
    if (w.key) *w.key = id;
    co_return id;
  }

  // Updates every column but the key and those stamped on insert only, by key; gives the number of rows changed.
  template <record::Persistent R>
  boost::asio::awaitable<Result<int64_t>> update(R& r) const {
    Result<orm::RecordWrite> write = orm::update_of(r, zone_);
    if (!write) co_return write.failure();
    const orm::RecordWrite& w = *write;
    ConnectionSet& set = connections_.here(co_await boost::asio::this_coro::executor);
    Result<Command> updated = co_await set.exec(w.sql, w.params);
    if (!updated) co_return updated.failure();
    co_return updated->affected;
  }

  // Inserts the record as insert does (its key left out: it must be 0) and the notes with it, in one statement:
  // all are stored or none is.
  template <record::Persistent R, record::Persistent... N>
  boost::asio::awaitable<Result<int64_t>> insert_noted(R& r, N... notes) const {
    Result<orm::RecordWrite> write = orm::noted_insert_of(r, zone_, std::move(notes)...);
    if (!write) co_return write.failure();
    const orm::RecordWrite& w = *write;
    if (w.explicit_key) co_return Failure{"a noted insert takes its key from the sequence"};
    ConnectionSet& set = connections_.here(co_await boost::asio::this_coro::executor);
    Result<Command> inserted = co_await set.exec(w.sql, w.params);
    if (!inserted) co_return inserted.failure();
    const int64_t id = orm::first_integer(inserted->rows);
    if (w.key) *w.key = id;
    co_return id;
  }

  // Updates the record as update does and, when a row of its key is there, stores the notes with it, in one
  // statement; gives the number of rows changed.
  template <record::Persistent R, record::Persistent... N>
  boost::asio::awaitable<Result<int64_t>> update_noted(R& r, N... notes) const {
    Result<orm::RecordWrite> write = orm::noted_update_of(r, zone_, std::move(notes)...);
    if (!write) co_return write.failure();
    const orm::RecordWrite& w = *write;
    ConnectionSet& set = connections_.here(co_await boost::asio::this_coro::executor);
    Result<Command> updated = co_await set.exec(w.sql, w.params);
    if (!updated) co_return updated.failure();
    co_return static_cast<int64_t>(updated->rows.rows());
  }

 private:
  static boost::asio::awaitable<Result<void>> failed(std::string text) { co_return fail(std::move(text)); }

  // Rows become records as they arrive, so no result is held beside what on_record keeps.
  template <record::Described R, class F>
  boost::asio::awaitable<Result<void>> stream(std::string sql, orm::Params params, F on_record,
                                              ConnectionSet::Length length) const {
    orm::RecordFeed<R, F> feed(zone_, on_record);
    ThreadConnections& reading = length == ConnectionSet::Length::listing ? listings_ : connections_;
    ConnectionSet& set = reading.here(co_await boost::asio::this_coro::executor);
    // One pointer: the handler fits std::function's own storage, so no query allocates for it.
    RowHandler on_row = [to = &feed](const orm::PgResult& row) { (*to)(row); };
    // A reader that fills up holds the rows after the record that filled it, until it has room again.
    std::shared_ptr<RowHold> hold;
    auto holding = [&feed, &on_record, &hold](const orm::PgResult& row) {
      feed(row);
      if constexpr (FillingReader<F>) {
        if (hold->held() || !std::as_const(on_record).full()) return;
        hold->hold();
        on_record.when_room([held = hold] { held->let_go(); });
      } else {
        (void)on_record, (void)hold;  // a reader that never fills holds nothing
      }
    };
    if constexpr (FillingReader<F>) {
      hold = std::make_shared<RowHold>();
      on_row = [to = &holding](const orm::PgResult& row) { (*to)(row); };
    }
    // A caller that can take the rows again from the first lets a read whose connection broke midway be sent again.
    StartOver start_over;
    if constexpr (requires { on_record.start_over(); }) start_over = [to = &on_record] { to->start_over(); };
    Result<void> read =
        co_await set.query(sql, params, on_row, length, ConnectionSet::Resend::when_lost, start_over, hold);
    // A value the record cannot take fails the read, though its rows were read to the end.
    if (read && feed.failure()) co_return *feed.failure();
    co_return read;
  }

  ThreadConnections& connections_;
  ThreadConnections& listings_;
  const date::time_zone* zone_;
};

}  // namespace selatan::pg
