// The statements of record queries and single-record writes, and the parameters a write takes from its record:
// the one place they are built, whichever connection runs them (a blocking one, or a pipelined one). What other
// layers call gives a Result: a value the statement cannot take (a text with a zero byte, a time out of range)
// or a field the record lacks fails with its text.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/orm/connection.hpp"
#include "platform/orm/model.hpp"
#include "platform/orm/values.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

// The call's value, or the text of the Error it throws: how this layer's failures leave it.
template <class F>
auto caught(F&& call) -> Result<decltype(call())> {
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
const ModelInfo& info() {
  static const ModelInfo m = model_info<R>();
  return m;
}

// A table's or column's name as an identifier in a statement: between double quotes.
std::string quoted(std::string_view name);

// "?" becomes "$1", "$2", ... in order of appearance, also inside quoted literals.
std::string positional(std::string_view sql);

// The SELECT of every column under the alias T0, with "T0.<column> = $1" when a field (by name, lower-cased name
// or column name) is given; throws Error "wrong field/column name `<field>`" for a field the record lacks.
std::string table_statement(const ModelInfo& m, std::string_view field);

// A query of the record's rows whose field equals the value: its statement and its one parameter.
struct FilterQuery {
  std::string sql;
  Params params;
};
template <record::Persistent R, class V>
Result<FilterQuery> filter_query(std::string_view field, const V& value, const date::time_zone* zone) {
  return caught([&] { return FilterQuery{table_statement(info<R>(), field), {to_param(value, zone)}}; });
}

// The SELECT of every row of the record's table, in no particular order; made once.
template <record::Persistent R>
const std::string& every_row_statement() {
  static const std::string sql = table_statement(info<R>(), {});
  return sql;
}

// Keyset pages of the record's table: its keys above a bound (one "?"), as the column "key", in key order; and its
// rows in a key range (after, upper] (two "?"), in key order. Made once each.
std::string keys_above_statement(const ModelInfo& m);
std::string key_range_statement(const ModelInfo& m);
template <record::Persistent R>
const std::string& keys_above_statement() {
  static const std::string sql = keys_above_statement(info<R>());
  return sql;
}
template <record::Persistent R>
const std::string& key_range_statement() {
  static const std::string sql = key_range_statement(info<R>());
  return sql;
}

// A write's statement and parameters.
struct RecordWrite {
  std::string sql;
  Params params;
  int64_t* key = nullptr;     // the record's key field, which takes the inserted row's key
  bool explicit_key = false;  // the insert names its key: the key's sequence must be moved past it
};

std::string insert_statement(const ModelInfo& m, const std::vector<const Column*>& cols);
std::string update_statement(const ModelInfo& m, const std::vector<const Column*>& cols);
// Moves the table's key sequence to the largest key, after an insert that named its key.
std::string key_sequence_statement(const ModelInfo& m);
// The first column of the first row as an integer (a RETURNING key, in text form); 0 when there is none.
int64_t first_integer(const PgResult& r);

// The writes' statements and parameters; they throw Error for a value the statement cannot take.
template <record::Persistent R>
RecordWrite insert_write(R& r, const date::time_zone* zone) {
  const ModelInfo& m = info<R>();
  RecordWrite w;
  std::vector<const Column*> cols;
  std::size_t i = 0;
  record::for_each_scalar(r, [&](const record::Meta&, auto& v) {
    const Column& c = m.columns[i++];
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t>) {
      if (c.kind == Kind::Key) {
        w.key = &v;
        if (v == 0) return;
      }
    } else if constexpr (std::is_same_v<V, Time>) {
      if (c.stamped() && v.is_zero()) v = Time::now_local();
    }
    cols.push_back(&c);
    w.params.push_back(to_param(v, zone));
  });
  w.explicit_key = w.key && *w.key != 0;
  w.sql = insert_statement(m, cols);
  return w;
}

template <record::Persistent R>
RecordWrite update_write(R& r, const date::time_zone* zone) {
  const ModelInfo& m = info<R>();
  RecordWrite w;
  std::vector<const Column*> cols;
  Param key;
  std::size_t i = 0;
  record::for_each_scalar(r, [&](const record::Meta&, auto& v) {
    const Column& c = m.columns[i++];
    using V = std::remove_cvref_t<decltype(v)>;
    if (c.kind == Kind::Key) {
      key = to_param(v, zone);
      return;
    }
    if (c.stamped_on_insert_only()) return;
    if constexpr (std::is_same_v<V, Time>) {
      if (c.stamped()) v = Time::now_local();
    }
    cols.push_back(&c);
    w.params.push_back(to_param(v, zone));
  });
  w.params.push_back(std::move(key));
  w.sql = update_statement(m, cols);
  return w;
}

// Inserting the record: every column, the key left out while it is 0; a zero stamped time takes the clock's.
template <record::Persistent R>
Result<RecordWrite> insert_of(R& r, const date::time_zone* zone) {
  return caught([&] { return insert_write(r, zone); });
}

// Updating the record by its key: every other column but one stamped on insert only; a stamped time takes the
// clock's.
template <record::Persistent R>
Result<RecordWrite> update_of(R& r, const date::time_zone* zone) {
  return caught([&] { return update_write(r, zone); });
}

// A write that brings one record of each of other tables with it for every row it writes, in the same statement,
// so that all are stored or none is:
//   WITH w AS (<the write> RETURNING <key>), n AS (INSERT INTO <note's table> (...) SELECT <params> FROM w)
//   [, n2 AS (INSERT INTO <second note's table> ...)] SELECT <key> FROM w
// Its result has a row per written row, holding the written row's key.
struct NoteColumns {
  const ModelInfo* note = nullptr;
  std::vector<const Column*> cols;
  std::size_t first_param = 0;  // the number of the first of its parameters
};
std::string noting_statement(const std::string& write_sql, const ModelInfo& written,
                             const std::vector<NoteColumns>& notes);

// The columns and parameters of one note, appended to the write's parameters.
template <record::Persistent N>
NoteColumns note_columns(RecordWrite& w, N& note, const date::time_zone* zone) {
  const ModelInfo& n = info<N>();
  NoteColumns out{&n, {}, w.params.size() + 1};
  std::size_t i = 0;
  record::for_each_scalar(note, [&](const record::Meta&, auto& v) {
    const Column& c = n.columns[i++];
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, int64_t>) {
      if (c.kind == Kind::Key) return;  // the note's key comes from its sequence
    } else if constexpr (std::is_same_v<V, Time>) {
      if (c.stamped() && v.is_zero()) v = Time::now_local();
    }
    out.cols.push_back(&c);
    w.params.push_back(to_param(v, zone));
  });
  return out;
}

template <record::Persistent R, record::Persistent... N>
Result<RecordWrite> noted(Result<RecordWrite> write, const date::time_zone* zone, N... notes) {
  if (!write) return write;
  return caught([&] {
    RecordWrite w = std::move(*write);
    std::vector<NoteColumns> columns;
    (columns.push_back(note_columns(w, notes, zone)), ...);  // in order: their parameters follow each other
    w.sql = noting_statement(w.sql, info<R>(), columns);
    return w;
  });
}

// Inserting the record as insert_of does, and the notes with it (their keys left to their sequences).
template <record::Persistent R, record::Persistent... N>
Result<RecordWrite> noted_insert_of(R& r, const date::time_zone* zone, N... notes) {
  return noted<R>(insert_of(r, zone), zone, std::move(notes)...);
}

// Updating the record as update_of does, and the notes with it when a row of that key is there.
template <record::Persistent R, record::Persistent... N>
Result<RecordWrite> noted_update_of(R& r, const date::time_zone* zone, N... notes) {
  return noted<R>(update_of(r, zone), zone, std::move(notes)...);
}

}  // namespace selatan::orm
