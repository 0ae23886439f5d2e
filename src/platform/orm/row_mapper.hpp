// Rows onto records, and the values a free query takes for its "?" placeholders.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/orm/connection.hpp"
#include "platform/orm/naming.hpp"
#include "platform/orm/values.hpp"
#include "platform/record/describe.hpp"

#include "platform/result/result.hpp"

namespace selatan::orm {

// A free query's argument.
using Value = std::variant<int64_t, std::string, Time>;

inline Params params_of(const std::vector<Value>& args, const date::time_zone* zone) {
  Params params;
  params.reserve(args.size());
  for (const auto& a : args) params.push_back(std::visit([&](const auto& x) { return to_param(x, zone); }, a));
  return params;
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
    if (in_field_order(res, names)) {
      for (std::size_t i = 0; i < names.size(); ++i) cols_[i] = static_cast<int>(i), types_[i] = res.type(cols_[i]);
      return;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      for (int c = 0; c < res.columns(); ++c)
        if (res.name(c) == names[i]) cols_[i] = c, types_[i] = res.type(c);
  }

  // The record's own statements select its columns in field order, one each: then column i is field i.
  static bool in_field_order(const PgResult& res, const std::vector<std::string>& names) {
    if (res.columns() != static_cast<int>(names.size())) return false;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (res.name(static_cast<int>(i)) != names[i]) return false;
    return true;
  }

  ZoneOffsets offsets_;
  std::vector<int> cols_;
  std::vector<unsigned> types_;
};

// Rows handed on to on_record(const R&) as records as they arrive: one record takes row after row, so none is
// kept here. A row whose value the record cannot take ends the feed: that row and the rest are not handed on,
// and failure() tells why. What on_record throws goes on to the caller.
template <record::Described R, class F>
class RecordFeed {
 public:
  RecordFeed(const date::time_zone* zone, F& on_record) : mapper_(zone), on_record_(on_record) {}

  void operator()(const PgResult& row) {
    if (failure_) return;
    try {
      mapper_.map(row, 0, record_);
    } catch (const Error& e) {
      failure_ = fail(e.what());
      return;
    }
    on_record_(std::as_const(record_));
  }

  const std::optional<Failure>& failure() const { return failure_; }

 private:
  R record_{};
  RowMapper<R> mapper_;
  F& on_record_;
  std::optional<Failure> failure_;
};

}  // namespace selatan::orm
