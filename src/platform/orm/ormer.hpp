// An ORM handle on a database: table queries with an optional equality filter, free queries with "?"
// placeholders, single-record insert and update. A failure comes back as a failed Result with the database
// client's text; what a caller's on_record throws goes on to the caller.
#pragma once

#include <vector>

#include "platform/orm/connection.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/orm/record_statements.hpp"
#include "platform/orm/row_mapper.hpp"
#include "platform/orm/values.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

class Ormer {
 public:
  explicit Ormer(Database& db) : db_(&db) {}

  // Every row of the record's table.
  template <record::Persistent R>
  Result<std::vector<R>> all() {
    return guarded([&] { return fetch<R>(table_statement(info<R>(), {}), {}); });
  }

  // The rows whose field (by name, lower-cased name or column name) equals the value.
  template <record::Persistent R, class V>
  Result<std::vector<R>> filter(std::string_view field, const V& value) {
    return guarded([&] { return fetch<R>(table_statement(info<R>(), field), {to_param(value, db_->zone)}); });
  }

  // A free query; rows mapped by column name.
  template <record::Described R>
  Result<std::vector<R>> raw(std::string_view sql, const std::vector<Value>& args = {}) {
    return guarded([&] { return fetch<R>(positional(sql), params_of(args, db_->zone)); });
  }

  // The same queries with every record handed to on_record(const R&) as its row arrives, none of them kept: one
  // record takes row after row.
  template <record::Persistent R, class F>
  Result<void> each(F&& on_record) {
    return guarded([&] { stream<R>(table_statement(info<R>(), {}), {}, on_record); });
  }
  template <record::Persistent R, class V, class F>
  Result<void> each_filtered(std::string_view field, const V& value, F&& on_record) {
    return guarded(
        [&] { stream<R>(table_statement(info<R>(), field), {to_param(value, db_->zone)}, on_record); });
  }
  template <record::Described R, class F>
  Result<void> each_raw(std::string_view sql, const std::vector<Value>& args, F&& on_record) {
    return guarded([&] { stream<R>(positional(sql), params_of(args, db_->zone), on_record); });
  }

  // Inserts the record; the key is left out while Id is 0. Stamps zero auto_now fields, sets Id to the new key.
  template <record::Persistent R>
  Result<int64_t> insert(R& r) {
    return guarded([&] { return insert_record(r); });
  }

  // Updates every non-key column by primary key and gives the number of changed rows. Updated_date takes the
  // time of the update; a field stamped on insert only (Created_date) is not written.
  template <record::Persistent R>
  Result<int64_t> update(R& r) {
    return guarded([&] { return update_record(r); });
  }

  Database& database() { return *db_; }

 private:
  // The call's value, or the text of the database's error.
  template <class F>
  static auto guarded(F&& call) -> Result<decltype(call())> {
    try {
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return {};
      } else {
        return call();
      }
    } catch (const Error& e) {
      return fail(e.what());
    }
  }
  template <record::Persistent R>
  int64_t insert_record(R& r) {
    RecordWrite w = insert_of(r, db_->zone);
    int64_t id = insert_row(info<R>(), w);
    if (w.key) *w.key = id;
    return id;
  }

  template <record::Persistent R>
  int64_t update_record(R& r) {
    return update_row(update_of(r, db_->zone));
  }

  // Rows arrive one at a time and become records at once, so no result is held beside the list.
  template <record::Described R>
  std::vector<R> fetch(const std::string& sql, const Params& params) {
    std::vector<R> out;
    RowMapper<R> mapper(db_->zone);
    auto conn = db_->pool->acquire();
    conn->each_row(sql, params, [&](const PgResult& row) { mapper.map(row, 0, out.emplace_back()); });
    return out;
  }
  template <record::Described R, class F>
  void stream(const std::string& sql, const Params& params, F& on_record) {
    R record{};
    RowMapper<R> mapper(db_->zone);
    auto conn = db_->pool->acquire();
    conn->each_row(sql, params, [&](const PgResult& row) {
      mapper.map(row, 0, record);
      on_record(static_cast<const R&>(record));
    });
  }
  int64_t insert_row(const ModelInfo& m, const RecordWrite& w);
  int64_t update_row(const RecordWrite& w);

  Database* db_;
};

}  // namespace selatan::orm
