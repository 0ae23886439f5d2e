// A listing of a selection (api/selection.hpp): the page's end read first by a short query (so that the next
// page's Link is known before the reply begins), the count when asked, then the rows streamed as an unfiltered
// listing streams. A page is the range after its cursor up to and with its last row, and the next begins after
// that row, so walking the Links gives each matching row once however rows come and go meanwhile.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/replies.hpp"
#include "api/selection.hpp"
#include "platform/pg/records.hpp"

namespace selatan::api {

// select: the rows' "SELECT <columns> FROM ..." (mapped onto Row); from: its " FROM ..." clause alone.
template <record::Described Row>
boost::asio::awaitable<web::Reply> selected_listing(pg::Records records, Replies replies, SelectionSql sql,
                                                    const Selection& s, std::string select, std::string from) {
  web::Headers headers;
  std::vector<CursorValue> upper;
  bool bounded = false;
  if (s.page.asked()) {
    std::vector<orm::Value> args;
    const std::string ends_sql = sql.page_end(from, args);
    std::vector<PageEnd> ends;
    auto note = [&ends](const PageEnd& end) { ends.push_back(end); };
    Result<void> read = co_await records.each_raw<PageEnd>(ends_sql, args, note);
    if (!read) co_return replies.failed(web::FailureKind::database, read.error());
    if (ends.size() == 2) {
      std::optional<std::vector<CursorValue>> end = sql.cursor_of(ends[0].Cursor);
      if (!end) co_return replies.failed(web::FailureKind::database, "a page's last row has no cursor");
      upper = std::move(*end);
      bounded = true;
      headers.set("Link", s.next_link(ends[0].Key, ends[0].Cursor));
    }
  }
  if (s.count) {
    std::vector<orm::Value> args;
    const std::string count_sql = sql.count(from, bounded ? &upper : nullptr, args);
    SelectionCount count;
    auto note = [&count](const SelectionCount& c) { count = c; };
    Result<void> read = co_await records.each_raw<SelectionCount>(count_sql, args, note);
    if (!read) co_return replies.failed(web::FailureKind::database, read.error());
    headers.set("Content-Range", content_range(count));
    headers.set("Preference-Applied", "count=exact");
  }
  std::vector<orm::Value> args;
  std::string rows_sql = sql.rows(select, bounded ? &upper : nullptr, args);
  auto rows = [records, rows_sql = std::move(rows_sql), args = std::move(args)](auto&& emit) {
    return records.each_raw<Row>(rows_sql, args, emit);
  };
  co_return co_await replies.list(std::move(rows), std::move(headers));
}

// "SELECT <every column, qualified by the table> FROM <table>" of a persistent record, and its FROM clause.
template <record::Persistent R>
const std::string& qualified_from() {
  static const std::string from = " FROM " + orm::quoted(R::TableName());
  return from;
}
template <record::Persistent R>
const std::string& qualified_select() {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    const std::string table = orm::quoted(R::TableName()) + ".";
    const auto& columns = orm::info<R>().columns;
    for (std::size_t i = 0; i < columns.size(); ++i) s += (i ? ", " : "") + table + orm::quoted(columns[i].name);
    return s + qualified_from<R>();
  }();
  return sql;
}

}  // namespace selatan::api
