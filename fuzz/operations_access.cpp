// Fuzzes what the operations features read from outside: the Authorization field against the access token, and
// the labels a request gives the request metrics.
//   - The token check must agree with a plain reading: the scheme "Bearer" in any letter case, one blank, then
//     exactly the token; an empty token never matches.
//   - Whatever method and target a request has, the metrics' route labels are the route table's patterns or
//     "none" and their method labels a known method or "other": no text of a request ever becomes a label.
//
// Input: the token, a line feed, the Authorization field's value, a line feed, the method, one blank, the target;
// the first byte also picks the status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "operations/metrics.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/web/bearer_token.hpp"
#include "platform/web/path.hpp"
#include "platform/web/router.hpp"
#include "route_table.hpp"

namespace {

namespace web = selatan::web;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool plain_match(std::string_view authorization, std::string_view token) {
  return !token.empty() && authorization.size() == 7 + token.size() &&
         selatan::text::ascii_iequals(authorization.substr(0, 7), "Bearer ") && authorization.substr(7) == token;
}

struct Table {
  std::vector<selatan::fuzz::RouteRow> rows = selatan::fuzz::service_route_rows();
  web::Router router;
  std::set<std::string> route_labels{"none"};
  Table() {
    selatan::fuzz::register_route_rows(router, rows);
    for (const auto& row : rows) route_labels.insert(row.pattern);
  }
};

void check_labels(const Table& table, const std::string& text) {
  static const std::set<std::string> method_labels{"GET",  "POST",    "PUT",   "DELETE",  "PATCH",
                                                   "HEAD", "OPTIONS", "TRACE", "CONNECT", "other"};
  static const std::regex label(R"re((route|method)="([^"]*)")re");
  for (std::sregex_iterator m(text.begin(), text.end(), label), end; m != end; ++m) {
    const bool route = (*m)[1] == "route";
    const std::string value = (*m)[2];
    if (route ? !table.route_labels.count(value) : !method_labels.count(value))
      fail("a label value that is no route pattern or known method", value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Table table;
  static const selatan::pg::UsageGauges database;
  static selatan::operations::Metrics metrics(database);
  static unsigned calls = 0;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  const auto second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view token = input.substr(0, first);
  const std::string_view authorization = input.substr(first + 1, second - first - 1);
  const std::string_view request = input.substr(second + 1);

  if (web::bearer_matches(authorization, token) != plain_match(authorization, token))
    fail("the token check disagrees with the plain reading", authorization);

  const auto blank = request.find(' ');
  const std::string_view method = request.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? std::string_view() : request.substr(blank + 1);
  std::string path, query;
  web::split_target(target, path, query);
  std::string_view route;
  if (const auto segments = web::split_request_path(path)) {
    if (const auto match = table.router.find(method, *segments)) route = match->route->pattern;
  }
  const int status = 200 + (size > 0 ? data[0] % 4 : 0) * 100;
  metrics.served({.route = route, .method = method, .status = status, .took = std::chrono::microseconds(size)});
  if (++calls % 512 == 1) check_labels(table, metrics.text());
  return 0;
}
