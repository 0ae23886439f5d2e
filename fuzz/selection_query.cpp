// Fuzzes the reading of a listing's selection (filters, order, page, cursor, count) from a request's query, for
// the consumers' and the contracts' records, as a listing and as an export. What must hold for every input: a
// refusal has a text; an accepted selection names only the record's fields, each filter with its operator's
// number of values; its statements (rows, the page's end, the count) have exactly one "?" per argument and hold
// nothing of the request but the fields' column names: only the fixed words, operators and quoted identifiers of
// the statements, so no value becomes SQL text. A cursor made from a page's end reads back as the same values.
//
// Input: the query (the text after "?"), then optionally a newline and the Prefer header's value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/selection.hpp"
#include "platform/json/writer.hpp"
#include "konsumen/records.hpp"
#include "transaksi/records.hpp"

namespace {

namespace api = selatan::api;
namespace orm = selatan::orm;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n  input: %.*s\n  %s\n", what, static_cast<int>(input.size()),
               input.data(), detail.c_str());
  std::abort();
}

std::size_t marks(const std::string& sql) {
  std::size_t n = 0;
  for (char c : sql) n += c == '?';
  return n;
}

// Nothing but the statements' own characters: letters, digits, blanks and the few signs they use.
bool only_statement_text(const std::string& sql) {
  for (unsigned char c : sql) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && std::string_view(" (),.*=<>:?\"").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

template <class R, bool Paged>
void check(std::string_view input, const selatan::web::Context& ctx) {
  using Part = api::SelectionOf<R, Paged>;
  auto read = Part::read(ctx);
  if (auto* refusal = std::get_if<api::Refusal>(&read)) {
    if (refusal->text.empty()) fail("a refusal without a text", input);
    return;
  }
  const Part& part = std::get<Part>(read);
  const api::Selection& s = part.selection;
  const auto& fields = Part::fields();
  for (const api::Condition& c : s.conditions) {
    if (c.field >= fields.size()) fail("a filter on no field", input);
    const std::size_t n = c.values.size();
    if (c.op == api::Operator::is_null ? n != 0 : c.op == api::Operator::in ? n == 0 : n != 1)
      fail("a filter with the wrong number of values", input);
  }
  for (const api::OrderKey& k : s.order)
    if (k.field >= fields.size()) fail("an order by no field", input);
  if (!Paged && (s.count || s.page.asked() || !s.cursor.empty())) fail("an export with a page or count", input);
  if (!s.cursor.empty() && s.cursor.size() != (s.ordered() ? s.order.size() + 1 : 1))
    fail("a cursor of the wrong length", input);

  const api::SelectionSql sql = part.sql();
  if (s.ordered() && !s.cursor.empty()) {
    // The cursor as a page's end gives it (each value as a JSON text, or null) reads back as itself.
    std::string json = "[";
    std::vector<std::string> texts;
    for (const api::CursorValue& v : s.cursor) {
      json += json.size() > 1 ? "," : "";
      if (!v) {
        json += "null";
        texts.emplace_back("\x01null");
        continue;
      }
      std::string text;
      if (std::holds_alternative<int64_t>(*v)) text = std::to_string(std::get<int64_t>(*v));
      else if (std::holds_alternative<std::string>(*v)) text = std::get<std::string>(*v);
      else fail("a cursor holds a time", input);
      texts.push_back(text);
      json += '"';
      selatan::json::Writer::escape(json, text);
      json += '"';
    }
    json += "]";
    const auto again = sql.cursor_of(json);
    if (!again || again->size() != texts.size()) fail("a cursor does not read back", input, json);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const api::CursorValue& v = (*again)[i];
      const std::string text = !v ? "\x01null"
                               : std::holds_alternative<int64_t>(*v) ? std::to_string(std::get<int64_t>(*v))
                                                                      : std::get<std::string>(*v);
      if (text != texts[i]) fail("a cursor reads back otherwise", input, json);
    }
  }
  const std::vector<api::CursorValue>* uppers[] = {nullptr, &s.cursor};
  for (const auto* upper : uppers) {
    if (upper && upper->empty()) continue;
    std::vector<orm::Value> args;
    const std::string rows = sql.rows("SELECT x FROM t", upper, args);
    if (marks(rows) != args.size()) fail("rows: marks and arguments differ", input, rows);
    if (!only_statement_text(rows)) fail("rows: request text in the statement", input, rows);
    args.clear();
    const std::string count = sql.count(" FROM t", upper, args);
    if (marks(count) != args.size()) fail("count: marks and arguments differ", input, count);
    if (!only_statement_text(count)) fail("count: request text in the statement", input, count);
  }
  if (!Paged) return;
  std::vector<orm::Value> args;
  const std::string end = sql.page_end(" FROM t", args);
  if (marks(end) != args.size()) fail("page end: marks and arguments differ", input, end);
  if (!only_statement_text(end)) fail("page end: request text in the statement", input, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  selatan::web::Context ctx;
  ctx.request.method = "GET";
  ctx.request.path = "/konsumen/";
  ctx.request.query = std::string(input.substr(0, newline));
  if (newline != std::string_view::npos) ctx.request.headers.set("Prefer", input.substr(newline + 1));
  check<selatan::konsumen::Konsumens, true>(input, ctx);
  check<selatan::konsumen::Konsumens, false>(input, ctx);
  check<selatan::transaksi::Transaksis, true>(input, ctx);
  return 0;
}
