// Reading a selection from a request's query, and its statements.
#include "api/selection.hpp"

#include <charconv>
#include <string>

#include "platform/json/document.hpp"
#include "platform/jwt/base64url.hpp"
#include "platform/time/time.hpp"
#include "platform/web/path.hpp"
#include "platform/web/query_pairs.hpp"

namespace selatan::api {
namespace {

// The refusals' texts, each after the parameter it names.
constexpr std::string_view no_such_field = ": no such field";
constexpr std::string_view given_twice = " is given more than once";
constexpr std::string_view bad_escape = ": a malformed percent escape";
constexpr std::string_view operator_must_be = ": the operator must be one of ";
constexpr std::string_view value_must_be = ": the value must be ";
constexpr std::string_view bad_in_list = ": in takes a list (v1,v2,...) of one or more values";
constexpr std::string_view is_takes_null = ": is takes null only";
constexpr std::string_view order_text = "order must be Field.asc or Field.desc, separated by commas";
constexpr std::string_view order_field_twice = "order names a field more than once";
constexpr std::string_view order_of_field = "order: ";  // then the field and why
constexpr std::string_view direction_text = " must be asc or desc";  // after "order: the direction of <field>"
constexpr std::string_view cursor_text = "after must be the cursor of a Link of this order";

// Gives the refusals built in this unit one kind, unusable_input; a refusal that comes back from
// Page::read is passed on as it is.
Refusal bad(std::string text) { return Refusal{Refusal::unusable_input, std::move(text)}; }

struct OperatorName {
  std::string_view name;
  Operator op;
};
// Read both ways: condition_of looks a request's word up here and operators_of lists the names, so
// the order of the entries is the order in which a refusal names them. is_null is spelled "is" in
// a request.
constexpr OperatorName operator_names[] = {
    {"eq", Operator::eq},   {"neq", Operator::neq},     {"gt", Operator::gt},  {"gte", Operator::gte},
    {"lt", Operator::lt},   {"lte", Operator::lte},     {"like", Operator::like}, {"ilike", Operator::ilike},
    {"in", Operator::in},   {"is", Operator::is_null},
};

// Only like and ilike depend on the kind; a new operator is accepted on every kind unless it is
// excluded here.
bool takes(orm::Kind kind, Operator op) {
  return kind == orm::Kind::Text || (op != Operator::like && op != Operator::ilike);
}

// "word." at the start: a parameter that means to be a filter.
bool looks_like_filter(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] >= 'a' && value[i] <= 'z') ++i;
  // The word must be non-empty, lowercase ASCII and followed by a dot: "eq.5" passes, while "1.5",
  // "Eq.5" and "eq" do not.
  return i > 0 && i < value.size() && value[i] == '.';
}

// Accepts an optional minus and 1 to 19 digits, nothing else: no plus sign, blanks or fraction.
std::optional<int64_t> whole_number(std::string_view text) {
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  // An int64_t has at most 19 digits, so longer texts are refused here, even those that are long
  // only through leading zeros.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Nineteen digits can still be too large: 9999999999999999999 is above 9223372036854775807 and
  // ends here with an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A value of the field's kind from its text into `out`: numbers as numbers; texts, times and dates as their text
// (the statement casts them), once they are known to be of their kind. False when it is not of its kind.
bool value_of(orm::Kind kind, std::string_view text, orm::Value& out) {
  switch (kind) {
    case orm::Kind::Key:
    case orm::Kind::Integer: {
      const auto n = whole_number(text);
      if (n) out = *n;
      return n.has_value();
    }
    case orm::Kind::Text:
      // PostgreSQL's text type cannot hold a zero byte, so it is refused before it reaches a
      // statement.
      if (text.find('\0') != std::string_view::npos) return false;
      break;
    case orm::Kind::Date:
      // The parsed date is only a check; what goes to the database is the text itself, cast by
      // placeholder().
      if (!parse_date(text)) return false;
      break;
    case orm::Kind::DateTime:
      if (!parse_rfc3339(text)) return false;
      break;
  }
  out = std::string(text);
  return true;
}

// A like pattern in which "*" is any run of characters and every other character only itself.
std::string like_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, "a_b*" becomes "a\_b%": the underscore is escaped to stand for itself and the
    // star becomes the wildcard.
    if (c == '*') out += '%';
    else if (c == '%' || c == '_' || c == '\\') out += {'\\', c};
    else out += c;
  }
  return out;
}

// The items of "(v1,v2,...)": a double-quoted item may hold commas and parentheses, with \" and \\ inside.
std::optional<std::vector<std::string>> in_items(std::string_view text) {
  // The length check comes first because front() and back() need a non-empty text.
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::vector<std::string> items;
  std::size_t i = 0;
  // Each pass reads one item and leaves i at the end of the text or on the comma behind the item.
  while (true) {
    std::string item;
    // A quote opens a quoted item only as its first character; further on in an unquoted item it
    // is refused.
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash with nothing after it escapes nothing, so the list is malformed.
          if (i == text.size()) return std::nullopt;
          // Whatever follows the backslash is taken literally, which is how a quote gets into an
          // item without closing it.
          item += text[i++];
        } else {
          item += c;
        }
      }
      // After the closing quote only a comma or the end may follow: ("a"b) is refused.
      if (!closed || (i < text.size() && text[i] != ',')) return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"' || text[i] == '(' || text[i] == ')') return std::nullopt;
        item += text[i++];
      }
      // An empty item must be quoted: () and (1,,2) are refused, while ("") is a list of one empty
      // text.
      if (item.empty()) return std::nullopt;
    }
    items.push_back(std::move(item));
    if (i == text.size()) break;
    ++i;  // the comma
    // A comma promises another item, so (1,) is refused.
    if (i == text.size()) return std::nullopt;
  }
  return items;
}

std::string operator_list(orm::Kind kind) {
  std::string out;
  for (std::string_view name : operators_of(kind)) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// One filter from its field and its decoded value, or its refusal's text.
std::variant<Condition, std::string> condition_of(const SelectableField& field, std::size_t index,
                                                  std::string_view value) {
  const std::string& name = field.name;
  // Split at the first dot, so the value may hold dots itself: "like.a.b*" is the operator like
  // with "a.b*".
  const std::size_t dot = value.find('.');
  const std::string_view op_name = value.substr(0, dot);
  const OperatorName* found = nullptr;
  for (const OperatorName& o : operator_names)
    if (o.name == op_name) found = &o;
  // Without a dot, op_name is the whole value and could still match an operator, as a bare "eq"
  // does; hence the separate test for the dot. found is tested first because takes() reads through
  // it.
  if (!found || dot == std::string_view::npos || !takes(field.kind, found->op))
    return name + std::string(operator_must_be) + operator_list(field.kind);
  const std::string_view rest = value.substr(dot + 1);
  Condition c{index, found->op, {}};
  const std::string kind_refusal = name + std::string(value_must_be) + std::string(kind_text(field.kind));
  switch (found->op) {
    case Operator::is_null:
      if (rest != "null") return name + std::string(is_takes_null);
      return c;
    case Operator::in: {
      auto items = in_items(rest);
      if (!items) return name + std::string(bad_in_list);
      // Each value is parsed straight into its new place in c.values; one item of the wrong kind
      // refuses the whole list.
      for (const std::string& item : *items)
        if (!value_of(field.kind, item, c.values.emplace_back())) return kind_refusal;
      return c;
    }
    case Operator::like:
    case Operator::ilike: {
      // v serves only to check the text; the condition stores the pattern made from it.
      orm::Value v;
      if (!value_of(field.kind, rest, v)) return kind_refusal;
      c.values.emplace_back(like_pattern(rest));
      return c;
    }
    // The comparisons, each with exactly one value: "gte.5" on an Integer field stores the number
    // 5.
    default: {
      if (!value_of(field.kind, rest, c.values.emplace_back())) return kind_refusal;
      return c;
    }
  }
}

// The match is exact, case included. The index returned is what Condition and OrderKey store, so
// the same fields in the same order must later be given to SelectionSql.
std::optional<std::size_t> field_named(std::span<const SelectableField> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

// "Field.asc,Field2.desc": each named field once, the key last if at all (it ends every order anyway).
std::optional<std::vector<OrderKey>> order_of(std::span<const SelectableField> fields, std::string_view text,
                                              std::string& refusal) {
  std::vector<OrderKey> keys;
  // Set beforehand for an item without a dot, which includes the empty item of an empty text or a
  // trailing comma; the other failures replace it. It means something only when nothing is
  // returned.
  refusal = order_text;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The last dot separates the direction, so a field's name may itself contain dots.
    const std::size_t dot = item.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto field = field_named(fields, item.substr(0, dot));
    const std::string_view direction = item.substr(dot + 1);
    if (!field) {
      refusal = std::string(order_of_field) + std::string(item.substr(0, dot)) + std::string(no_such_field);
      return std::nullopt;
    }
    if (direction != "asc" && direction != "desc") {
      refusal = std::string(order_of_field) + "the direction of " + std::string(item.substr(0, dot)) +
                std::string(direction_text);
      return std::nullopt;
    }
    // A repeated field is refused even when both directions agree.
    for (const OrderKey& k : keys)
      if (k.field == *field) {
        refusal = order_field_twice;
        return std::nullopt;
      }
    keys.push_back({*field, direction == "desc"});
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return keys;
}

// Prefer: count=exact among the header's preferences.
bool asks_exact_count(std::string_view prefer) {
  // Goes through the comma-separated items, trimming blanks and tabs: "respond-async, count=exact"
  // is found at the second item.
  while (!prefer.empty()) {
    const std::size_t comma = prefer.find(',');
    std::string_view item = prefer.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "count=exact") return true;
    if (comma == std::string_view::npos) break;
    prefer.remove_prefix(comma + 1);
  }
  return false;
}

// The cast gives each parameter its type in the statement, since value_of leaves dates and times
// as texts. Key and Integer share the default.
std::string placeholder(orm::Kind kind) {
  switch (kind) {
    case orm::Kind::Date: return "?::date";
    case orm::Kind::DateTime: return "?::timestamptz";
    case orm::Kind::Text: return "?::text";
    default: return "?::bigint";
  }
}

std::string joined(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(with) : std::string()) + parts[i];
  return out;
}

}  // namespace

// The views point into the literals of operator_names, so they stay valid after the call.
std::vector<std::string_view> operators_of(orm::Kind kind) {
  std::vector<std::string_view> names;
  for (const OperatorName& o : operator_names)
    if (takes(kind, o.op)) names.push_back(o.name);
  return names;
}

std::string_view kind_text(orm::Kind kind) {
  switch (kind) {
    case orm::Kind::Key:
    case orm::Kind::Integer: return "a whole number";
    case orm::Kind::Text: return "a text without zero bytes";
    case orm::Kind::Date: return "a date, YYYY-MM-DD";
    case orm::Kind::DateTime: return "a time in RFC 3339";
  }
  return "";
}

// The whole query is read first, because Page::read needs to know whether there is an order, and
// cursor_of checks the cursor against that order. The first parameter that cannot be used ends the
// reading with its refusal.
Read<Selection> read_selection(const web::Context& ctx, std::span<const SelectableField> fields, std::size_t key,
                               bool paged) {
  Selection s;
  std::vector<std::size_t> filtered;
  bool has_order = false;
  web::QueryPairs pairs(ctx.request.query);
  while (const std::optional<web::QueryPair> pair = pairs.next()) {
    const std::string_view raw_name = pair->name;
    const std::string_view raw_value = pair->value;
    // In an export these two go on like other names: "limit=10" does not look like a filter and is
    // ignored below.
    if (paged && (raw_name == "limit" || raw_name == "after")) continue;  // the page's (Page::read)
    const auto name = web::percent_decode(raw_name);
    const auto value = web::percent_decode(raw_value);
    if (!name) continue;  // not a name this service gives
    const auto field = field_named(fields, *name);
    // For a name that is no field, "Foo=eq.1" is refused, so that a misspelt filter does not
    // silently list everything, while "debug=1" is passed over.
    if (!field && *name != "order") {
      if (value && looks_like_filter(*value)) return bad(*name + std::string(no_such_field));
      continue;
    }
    // Checked only once the name is known to be a field or order; a bad escape in an unrelated
    // parameter's value is ignored.
    if (!value) return bad(*name + std::string(bad_escape));
    if (field) {
      // One filter per field: "Age=gt.1&Age=lt.5" is refused, not combined.
      for (std::size_t f : filtered)
        if (f == *field) return bad(*name + std::string(given_twice));
      filtered.push_back(*field);
      auto c = condition_of(fields[*field], *field, *value);
      if (auto* refusal = std::get_if<std::string>(&c)) return bad(std::move(*refusal));
      s.conditions.push_back(std::get<Condition>(std::move(c)));
    } else {
      if (has_order) return bad("order" + std::string(given_twice));
      has_order = true;
      std::string refusal;
      auto order = order_of(fields, *value, refusal);
      if (!order) return bad(std::move(refusal));
      // The key ends every order: naming it ends the order there (ascending, or all reversed is not kept).
      s.order.clear();
      // With Id as the key, "Name.asc,Id.asc,Age.desc" keeps only Name, and "Id.asc" alone leaves
      // the order empty, which is the key's order. A descending key is kept like any other field.
      for (const OrderKey& k : *order) {
        if (k.field == key && !k.descending) break;
        s.order.push_back(k);
      }
    }
    // Reached only by accepted filters and the order. The raw text is kept, not the decoded one,
    // so next_link can repeat it without encoding it again.
    s.kept += (s.kept.empty() ? "" : "&") + std::string(pair->text);
  }
  if (!paged) return s;
  Read<Page> page = Page::read(ctx, s.ordered());
  if (auto* refusal = std::get_if<Refusal>(&page)) return *refusal;
  s.page = std::get<Page>(std::move(page));
  s.page.path = ctx.request.path;
  s.count = asks_exact_count(ctx.request.headers.get("Prefer"));
  if (s.page.cursor) {
    const auto json = jwt::base64url_decode(*s.page.cursor);
    std::optional<std::vector<CursorValue>> cursor;
    // The temporary refers to s, whose order must be final by now: it decides how many values the
    // cursor has and of which kinds.
    if (json) cursor = SelectionSql(s, fields, key).cursor_of(*json);
    if (!cursor) return bad(std::string(cursor_text));
    s.cursor = std::move(*cursor);
  } else if (s.page.after) {
    // A single key value is a full cursor for the key's order, where after() has only the key to
    // compare.
    s.cursor.emplace_back(orm::Value(*s.page.after));
  }
  return s;
}

std::string Selection::next_link(int64_t key, std::string_view cursor_json) const {
  // Without an order the key alone marks the place and cursor_json is unused. With kept
  // "Age=gte.5", limit 10 and key 42 the query is "Age=gte.5&limit=10&after=42".
  std::string after = ordered() ? jwt::base64url_encode(cursor_json) : std::to_string(key);
  return "<" + page.path + "?" + kept + (kept.empty() ? "" : "&") + "limit=" + std::to_string(page.limit) +
         "&after=" + after + ">; rel=\"next\"";
}

// Values are appended in the order of their "?" marks: Age gte 5 and State in (1,2) append 5, 1,
// 2. Arguments already in args must belong to marks earlier in the statement.
std::string SelectionSql::where(std::vector<orm::Value>& args) const {
  std::vector<std::string> parts;
  for (const Condition& c : s_.conditions) {
    const SelectableField& f = fields_[c.field];
    const std::string ph = placeholder(f.kind);
    std::string part = f.column;
    switch (c.op) {
      case Operator::eq: part += " = " + ph; break;
      case Operator::neq: part += " <> " + ph; break;
      case Operator::gt: part += " > " + ph; break;
      case Operator::gte: part += " >= " + ph; break;
      case Operator::lt: part += " < " + ph; break;
      case Operator::lte: part += " <= " + ph; break;
      // A backslash is LIKE's escape character unless another is named.
      case Operator::like: part += " LIKE ?::text"; break;
      case Operator::ilike: part += " ILIKE ?::text"; break;
      case Operator::is_null: part += " IS NULL"; break;
      case Operator::in: {
        // One mark per value; in_items yields at least one item, so the parentheses are not empty.
        std::vector<std::string> marks(c.values.size(), ph);
        part += " IN (" + joined(marks, ", ") + ")";
        break;
      }
    }
    args.insert(args.end(), c.values.begin(), c.values.end());
    parts.push_back(std::move(part));
  }
  return parts.empty() ? std::string() : " WHERE " + joined(parts, " AND ");
}

// The key at the end makes the order total, so rows with equal values keep one sequence from page
// to page. The placing of NULLs must agree with after(), or pages would skip or repeat rows.
std::string SelectionSql::order_by() const {
  std::string out = " ORDER BY ";
  for (const OrderKey& k : s_.order)
    out += column(k.field) + (k.descending ? " DESC NULLS FIRST, " : " ASC NULLS LAST, ");
  return out + column(key_) + " ASC";
}

// With A descending, key K and the cursor (5, 9), a row qualifies when A < 5, or when A = 5 and K
// > 9; the arguments appended are 5, 5, 9.
std::string SelectionSql::after(const std::vector<CursorValue>& cursor, std::vector<orm::Value>& args) const {
  if (cursor.empty()) return "TRUE";
  // The same sequence as in order_by() and in the cursor: the order's fields, then the key
  // ascending.
  std::vector<OrderKey> keys = s_.order;
  keys.push_back({key_, false});
  // Row r comes after the cursor c when, for some i, r equals c on the first i order fields and is beyond it on
  // the i-th; NULL is beyond every value ascending and before every value descending.
  std::vector<std::string> either;
  for (std::size_t i = 0; i < keys.size() && i < cursor.size(); ++i) {
    std::vector<std::string> all;
    // Kept apart from args until the branch is complete, because the continue below drops a branch
    // and its values must go with it.
    std::vector<orm::Value> these;
    for (std::size_t j = 0; j < i; ++j) {
      const std::string col = column(keys[j].field);
      const std::string ph = placeholder(fields_[keys[j].field].kind);
      // SQL's "= NULL" is never true, so a NULL in the cursor needs IS NULL, which takes no
      // argument.
      if (!cursor[j]) {
        all.push_back(col + " IS NULL");
      } else {
        // The IS NOT NULL turns a comparison with a NULL column from NULL into false, so that NOT
        // around the whole condition gives true.
        all.push_back(keys[j].field == key_ ? col + " = " + ph
                                            : "(" + col + " = " + ph + " AND " + col + " IS NOT NULL)");
        these.push_back(*cursor[j]);
      }
    }
    const std::string col = column(keys[i].field);
    const std::string ph = placeholder(fields_[keys[i].field].kind);
    if (!cursor[i]) {
      if (!keys[i].descending) continue;  // nothing is beyond NULL ascending
      all.push_back(col + " IS NOT NULL");
    } else if (keys[i].descending) {
      // NULL is before every value here; written out so that the condition is never NULL and its NOT holds too.
      all.push_back(keys[i].field == key_ ? col + " < " + ph
                                          : "(" + col + " < " + ph + " AND " + col + " IS NOT NULL)");
      these.push_back(*cursor[i]);
    } else {
      // The key is never NULL.
      all.push_back(keys[i].field == key_ ? col + " > " + ph : "(" + col + " > " + ph + " OR " + col + " IS NULL)");
      these.push_back(*cursor[i]);
    }
    either.push_back("(" + joined(all, " AND ") + ")");
    args.insert(args.end(), these.begin(), these.end());
  }
  // Without any branch no row can follow, and FALSE keeps the statement valid, also under NOT.
  return either.empty() ? "FALSE" : "(" + joined(either, " OR ") + ")";
}

std::string SelectionSql::rows(std::string_view select, const std::vector<CursorValue>* upper,
                               std::vector<orm::Value>& args) const {
  std::string sql(select);
  std::string where_clause = where(args);
  if (!s_.cursor.empty()) where_clause += (where_clause.empty() ? " WHERE " : " AND ") + after(s_.cursor, args);
  // Not after upper means up to and including it. This relies on after() never being NULL, since
  // WHERE would drop such a row.
  if (upper) where_clause += (where_clause.empty() ? " WHERE NOT " : " AND NOT ") + after(*upper, args);
  return sql + where_clause + order_by();
}

// With a limit of 10 the statement skips 9 rows: the first row returned is the page's tenth, and a
// second one shows that another page follows. No row comes back when fewer than 10 are left.
std::string SelectionSql::page_end(std::string_view from, std::vector<orm::Value>& args) const {
  std::string sql = "SELECT " + column(key_) + " AS key, json_build_array(";
  for (const OrderKey& k : s_.order) {
    const orm::Kind kind = fields_[k.field].kind;
    // Whole numbers are cast because cursor_of accepts only strings and null; texts, dates and
    // times become JSON strings anyway.
    sql += column(k.field) + (kind == orm::Kind::Key || kind == orm::Kind::Integer ? "::text, " : ", ");
  }
  sql += column(key_) + "::text)::text AS cursor" + std::string(from);
  std::string where_clause = where(args);
  if (!s_.cursor.empty()) where_clause += (where_clause.empty() ? " WHERE " : " AND ") + after(s_.cursor, args);
  sql += where_clause + order_by() + " OFFSET ? LIMIT 2";
  // Appended last, as OFFSET holds the statement's last mark. The limit must be at least 1, since
  // PostgreSQL refuses a negative offset.
  args.emplace_back(s_.page.limit - 1);
  return sql;
}

std::string SelectionSql::count(std::string_view from, const std::vector<CursorValue>* upper,
                                std::vector<orm::Value>& args) const {
  // Without a page asked for, the reply holds every matching row, so paged equals total and
  // nothing was seen before.
  if (!s_.page.asked()) {
    std::string sql = "SELECT count(*) AS total, 0::bigint AS seen, count(*) AS paged" + std::string(from);
    return sql + where(args);
  }
  // The select list stands before WHERE, so its arguments come first, and the cursor's come twice
  // because its condition is written twice: cursor, cursor, upper, filters. Without a cursor the
  // condition is TRUE and seen is 0.
  std::string sql = "SELECT count(*) AS total, count(*) FILTER (WHERE NOT " + after(s_.cursor, args) + ") AS seen, ";
  sql += "count(*) FILTER (WHERE " + after(s_.cursor, args);
  if (upper) sql += " AND NOT " + after(*upper, args);
  sql += ") AS paged" + std::string(from);
  return sql + where(args);
}

// The text comes back from the client, so its shape and every value are checked again; nothing is
// returned at the first mismatch.
std::optional<std::vector<CursorValue>> SelectionSql::cursor_of(std::string_view json) const {
  Result<json::Value> doc = json::parse_document(json);
  // One value for each order field and one for the key; a cursor made for an order of another
  // length fails here.
  if (!doc || !doc->is_array() || doc->items().size() != s_.order.size() + 1) return std::nullopt;
  std::vector<CursorValue> cursor;
  for (std::size_t i = 0; i < doc->items().size(); ++i) {
    const json::Value& item = doc->items()[i];
    const std::size_t field = i < s_.order.size() ? s_.order[i].field : key_;
    // A null key is not let through here and fails the string test below.
    if (item.kind() == json::Value::Kind::null && field != key_) {
      cursor.emplace_back(std::nullopt);
      continue;
    }
    // Numbers must come as strings too, "42" and not 42, as page_end writes them.
    if (!item.is_string()) return std::nullopt;
    orm::Value v;
    if (!value_of(fields_[field].kind, item.text(), v)) return std::nullopt;
    cursor.emplace_back(std::move(v));
  }
  return cursor;
}

// Positions count from 0: with 20 seen, 10 in the page and 57 in total the result is "20-29/57".
std::string content_range(const SelectionCount& count) {
  const std::string total = std::to_string(count.Total);
  // An empty page has no first or last position; the formula below would put the last before the
  // first.
  if (count.Paged <= 0) return "*/" + total;
  return std::to_string(count.Seen) + "-" + std::to_string(count.Seen + count.Paged - 1) + "/" + total;
}

}  // namespace selatan::api
