// The selection a listing or export request asks for in its query: filters on the listed record's fields
// (?Field=op.value, joined by AND), an order (?order=Field.asc,Field2.desc; the key breaks ties, the default is
// the key ascending), the page (?limit, ?after) and an exact count (Prefer: count=exact). It is parsed against the
// record's description (its fields' JSON names, columns and kinds) into a typed value, and rendered into SQL with
// the description's column names and every value a "?" parameter, never text of the request.
//
// Operators: eq, neq, gt, gte, lt, lte on every kind (whole numbers, texts, RFC 3339 times, YYYY-MM-DD dates);
// like and ilike on texts, where "*" stands for any run of characters and every other character only for itself;
// in.(v1,v2,...) (a value in double quotes may hold commas and parentheses, \" and \\ inside it); is.null.
//
// Pages in another order than the key's carry an opaque cursor in `after`: the base64url of a JSON array of the
// last row's order values (as text) and key. The next page starts after it by a keyset condition written out for
// each order field, so it holds for mixed directions; NULLs order as PostgreSQL orders them by default: after every
// value ascending, before every value descending (the records' columns are NOT NULL today, so none occurs).
//
// A query parameter that is neither a field nor limit, after or order, and whose value does not begin with a word
// and a dot, is not the selection's and is ignored, as before; one that does is refused as an unknown field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/page.hpp"
#include "api/refusal.hpp"
#include "platform/orm/model.hpp"
#include "platform/orm/record_statements.hpp"
#include "platform/orm/row_mapper.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

// A field a selection may name: its JSON name, its column (qualified as the statement needs it) and its kind.
struct SelectableField {
  std::string name;
  std::string column;
  orm::Kind kind;
};

// The selectable fields of a persistent record, each column qualified by `qualifier` ("T0.").
template <record::Persistent R>
std::vector<SelectableField> selectable_fields(std::string_view qualifier) {
  std::vector<SelectableField> fields;
  for (const orm::Column& c : orm::info<R>().columns)
    fields.push_back({c.field, std::string(qualifier) + orm::quoted(c.name), c.kind});
  return fields;
}

enum class Operator { eq, neq, gt, gte, lt, lte, like, ilike, in, is_null };

struct Condition {
  std::size_t field;  // an index into the selectable fields
  Operator op;
  std::vector<orm::Value> values;  // one, or the in list's; none for is.null
};

struct OrderKey {
  std::size_t field;
  bool descending = false;
};

// One value of a keyset cursor; none is SQL NULL.
using CursorValue = std::optional<orm::Value>;

struct Selection {
  std::vector<Condition> conditions;
  std::vector<OrderKey> order;  // without the key, which always ends it; empty: the key's order
  Page page;
  std::vector<CursorValue> cursor;  // with an order and after: the order values, then the key
  bool count = false;               // Prefer: count=exact
  std::string kept;                 // the query's filter and order parameters as they came, for the next Link

  // Neither filters, order nor count: the listing exactly as it always was.
  bool plain() const { return conditions.empty() && order.empty() && !count; }
  bool ordered() const { return !order.empty(); }
  // The Link value of the page after the one whose last row has this key and cursor text.
  std::string next_link(int64_t key, std::string_view cursor_json) const;
};

// Reads the selection from the request against the fields; `paged`: limit, after and Prefer are taken too (a
// listing), else they are not the selection's (an export). `key` is the index of the key among the fields.
Read<Selection> read_selection(const web::Context& ctx, std::span<const SelectableField> fields, std::size_t key,
                               bool paged);

// The index of the record's key among selectable_fields<R>.
template <record::Persistent R>
std::size_t key_field() {
  const auto& columns = orm::info<R>().columns;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].kind == orm::Kind::Key) return i;
  return 0;
}

// The statements of a selection over a listing's FROM clause, each with "?" for its arguments, appended in order.
class SelectionSql {
 public:
  SelectionSql(const Selection& s, std::span<const SelectableField> fields, std::size_t key)
      : s_(s), fields_(fields), key_(key) {}

  // " WHERE <filters>" (nothing without them), the arguments appended.
  std::string where(std::vector<orm::Value>& args) const;
  // " ORDER BY <order>, <key>".
  std::string order_by() const;
  // The condition that a row comes after the cursor in the order (its values appended); "TRUE" without one.
  std::string after(const std::vector<CursorValue>& cursor, std::vector<orm::Value>& args) const;
  // The rows' select (its columns and FROM) with the filters, after the cursor and at most through `upper`
  // (none: no end), in order.
  std::string rows(std::string_view select, const std::vector<CursorValue>* upper, std::vector<orm::Value>& args) const;
  // The key and cursor (a JSON array of order values as text and the key) of the page's last row, and whether
  // another follows: "SELECT <key> AS key, <cursor> AS cursor <from> ... OFFSET ? LIMIT 2".
  std::string page_end(std::string_view from, std::vector<orm::Value>& args) const;
  // The matching rows counted: all of them (total), those at or before the cursor (seen) and those in the page
  // (paged), "SELECT count(*) AS total, ... <from> ...".
  std::string count(std::string_view from, const std::vector<CursorValue>* upper, std::vector<orm::Value>& args) const;
  // The cursor of a page's last row from its JSON text (as page_end gives it).
  std::optional<std::vector<CursorValue>> cursor_of(std::string_view json) const;

 private:
  std::string column(std::size_t field) const { return fields_[field].column; }
  const Selection& s_;
  std::span<const SelectableField> fields_;
  std::size_t key_;
};

// The request part of a listing or export of R: the selection, and the fields it was read against (their columns
// qualified by the table's name).
template <record::Persistent R, bool Paged>
struct SelectionOf {
  static constexpr bool paged = Paged;
  using Listed = R;
  Selection selection;
  static const std::vector<SelectableField>& fields() {
    static const std::vector<SelectableField> f = selectable_fields<R>(orm::quoted(R::TableName()) + ".");
    return f;
  }
  SelectionSql sql() const { return SelectionSql(selection, fields(), key_field<R>()); }
  static Read<SelectionOf> read(const web::Context& ctx) {
    Read<Selection> read = read_selection(ctx, fields(), key_field<R>(), Paged);
    if (auto* refusal = std::get_if<Refusal>(&read)) return *refusal;
    return SelectionOf{std::get<Selection>(std::move(read))};
  }
};

// One row of page_end and count.
struct PageEnd {
  int64_t Key = 0;
  std::string Cursor;
  static constexpr auto fields() {
    return std::tuple{record::field("Key", &PageEnd::Key), record::field("Cursor", &PageEnd::Cursor)};
  }
};
struct SelectionCount {
  int64_t Total = 0;
  int64_t Seen = 0;
  int64_t Paged = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("Total", &SelectionCount::Total), record::field("Seen", &SelectionCount::Seen),
                      record::field("Paged", &SelectionCount::Paged)};
  }
};

// The Content-Range of a counted reply: FIRST-LAST/TOTAL, or */TOTAL when the reply holds no row.
std::string content_range(const SelectionCount& count);

// The operators a field of that kind takes, as the request names them.
std::vector<std::string_view> operators_of(orm::Kind kind);
// What a value of that kind is, for the refusals and the API description.
std::string_view kind_text(orm::Kind kind);

}  // namespace selatan::api
