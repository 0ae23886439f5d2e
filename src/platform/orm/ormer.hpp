// An ORM handle on a database: table queries with an optional equality filter, free queries with "?"
// placeholders, single-record insert and update. A failure comes back as a failed Result with the database
// client's text; what a caller's on_record throws goes on to the caller.
#pragma once

#include <array>
#include <variant>
#include <vector>

#include "platform/orm/connection.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/orm/values.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

using Value = std::variant<int64_t, std::string, Time>;

// "?" becomes "$1", "$2", ... in order of appearance, also inside quoted literals.
std::string positional(std::string_view sql);

template <record::Persistent R>
const ModelInfo& info() {
  static const ModelInfo m = model_info<R>();
  return m;
}

// The column names of a record's scalar fields, groups and nested records flattened.
template <record::Described R>
const std::vector<std::string>& scalar_columns() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    R r{};
    record::for_each_scalar(r, [&](const record::Meta& m, auto&) { n.push_back(column_name(m.name)); });
    return n;
  }();
  return names;
}

// Rows onto records: every field takes the value of the last result column that carries its column name, its
// zero value for NULL; a field without such a column keeps its zero value. The columns are matched once, on the
// first row, so one record can take row after row.
template <record::Described R>
class RowMapper {
 public:
  explicit RowMapper(const date::time_zone* zone) : offsets_(zone) {}

  void map(const PgResult& res, int row, R& out) {
    if (cols_.empty()) match(res);
    std::size_t i = 0;
    record::for_each_scalar(out, [&](const record::Meta&, auto& field) {
      int c = cols_[i];
      unsigned t = types_[i++];
      if (c < 0) return;
      if (res.is_null(row, c)) field = std::remove_cvref_t<decltype(field)>{};
      else from_binary(field, res.value(row, c), t, offsets_);
    });
  }

 private:
  void match(const PgResult& res) {
    const auto& names = scalar_columns<R>();
    cols_.assign(names.size(), -1);
    types_.assign(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i)
      for (int c = 0; c < res.columns(); ++c)
        if (res.name(c) == names[i]) cols_[i] = c, types_[i] = res.type(c);
  }

  ZoneOffsets offsets_;
  std::vector<int> cols_;
  std::vector<unsigned> types_;
};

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
    return guarded([&] { return fetch<R>(positional(sql), params_of(args)); });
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
    return guarded([&] { stream<R>(positional(sql), params_of(args), on_record); });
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
    const ModelInfo& m = info<R>();
    std::vector<const Column*> cols;
    Params params;
    int64_t* key = nullptr;
    std::size_t i = 0;
    record::for_each_scalar(r, [&](const record::Meta&, auto& v) {
      const Column& c = m.columns[i++];
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, int64_t>) {
        if (c.kind == Kind::Key) {
          key = &v;
          if (v == 0) return;
        }
      } else if constexpr (std::is_same_v<V, Time>) {
        if (c.stamped() && v.is_zero()) v = Time::now_local();
      }
      cols.push_back(&c);
      params.push_back(to_param(v, db_->zone));
    });
    int64_t id = insert_row(m, cols, params, key && *key != 0);
    if (key) *key = id;
    return id;
  }

  template <record::Persistent R>
  int64_t update_record(R& r) {
    const ModelInfo& m = info<R>();
    std::vector<const Column*> cols;
    Params params;
    Param key;
    std::size_t i = 0;
    record::for_each_scalar(r, [&](const record::Meta&, auto& v) {
      const Column& c = m.columns[i++];
      using V = std::remove_cvref_t<decltype(v)>;
      if (c.kind == Kind::Key) {
        key = to_param(v, db_->zone);
        return;
      }
      if (c.stamped_on_insert_only()) return;
      if constexpr (std::is_same_v<V, Time>) {
        if (c.stamped()) v = Time::now_local();
      }
      cols.push_back(&c);
      params.push_back(to_param(v, db_->zone));
    });
    params.push_back(key);
    return update_row(m, cols, params);
  }

  Param param(const Value& v) const {
    return std::visit([&](const auto& x) { return to_param(x, db_->zone); }, v);
  }
  Params params_of(const std::vector<Value>& args) const {
    Params params;
    for (const auto& a : args) params.push_back(param(a));
    return params;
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
  // The SELECT of every column under the alias T0, with "T0.<column> = $1" when a field is given.
  static std::string table_statement(const ModelInfo& m, std::string_view field);
  PgResult run(const std::string& sql, const Params& params, bool binary = true);
  int64_t insert_row(const ModelInfo& m, const std::vector<const Column*>& cols, const Params& params,
                     bool explicit_key);
  int64_t update_row(const ModelInfo& m, const std::vector<const Column*>& cols, const Params& params);

  Database* db_;
};

}  // namespace selatan::orm
