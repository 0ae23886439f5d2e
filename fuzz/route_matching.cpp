// Fuzzes the route lookup of the service's own route table: a fuzzed method and request target, split and
// percent-decoded as the server does, then looked up. The lookup must agree with a plain reading of the table: a
// route matches when its method equals the request's exactly (a GET route serves HEAD too, where no HEAD route
// matches) and it has as many segments as the path, each fixed
// segment equal to the path's; where several match, the one whose first fixed-or-parameter difference is a
// fixed segment wins. A match binds exactly the route's parameters, each to the text of its own path segment.
//
// Input: the method, one blank, the request target (any bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/path.hpp"
#include "platform/web/router.hpp"
#include "route_table.hpp"

namespace {

namespace web = selatan::web;

[[noreturn]] void fail(const char* what, std::string_view method, std::string_view target) {
  std::fprintf(stderr, "invariant broken: %s\n  method: %.*s\n  target: %.*s\n", what, static_cast<int>(method.size()),
               method.data(), static_cast<int>(target.size()), target.data());
  std::abort();
}

struct Table {
  std::vector<selatan::fuzz::RouteRow> rows = selatan::fuzz::service_route_rows();
  web::Router router;
  std::vector<std::vector<std::string>> patterns;  // the segments of each row
  Table() {
    selatan::fuzz::register_route_rows(router, rows);
    for (const auto& row : rows) patterns.push_back(web::split_pattern(row.pattern));
  }
};

bool is_param(const std::string& segment) { return !segment.empty() && segment[0] == ':'; }

// The row of that method that should serve the request, by the rule above; -1 for none.
int row_of_method(const Table& t, std::string_view method, const std::vector<std::string>& segments) {
  int best = -1;
  for (std::size_t r = 0; r < t.patterns.size(); ++r) {
    const auto& p = t.patterns[r];
    if (t.rows[r].method != method || p.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < p.size() && matches; ++i) matches = is_param(p[i]) || p[i] == segments[i];
    if (!matches) continue;
    if (best < 0) {
      best = static_cast<int>(r);
      continue;
    }
    const auto& b = t.patterns[static_cast<std::size_t>(best)];
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (is_param(p[i]) != is_param(b[i])) {
        if (!is_param(p[i])) best = static_cast<int>(r);
        break;
      }
    }
  }
  return best;
}

// The row that should serve the request: HEAD is served as GET where no row of its own matches.
int expected_row(const Table& t, std::string_view method, const std::vector<std::string>& segments) {
  const int row = row_of_method(t, method, segments);
  return row < 0 && method == "HEAD" ? row_of_method(t, "GET", segments) : row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Table table;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto blank = input.find(' ');
  const std::string_view method = input.substr(0, blank);
  const std::string_view target = blank == std::string_view::npos ? std::string_view() : input.substr(blank + 1);

  std::string path, query;
  web::split_target(target, path, query);
  const auto segments = web::split_request_path(path);
  if (!segments) return 0;  // a malformed percent escape: 400 before any lookup

  const auto match = table.router.find(method, *segments);
  const int row = expected_row(table, method, *segments);
  if (!match) {
    if (row >= 0) fail("a request that a route matches found no route", method, target);
    return 0;
  }
  if (row < 0) fail("a request that no route matches found one", method, target);
  const auto& expected = table.rows[static_cast<std::size_t>(row)];
  if (match->route->pattern != expected.pattern || match->route->method != expected.method) {
    fail("the lookup found another route than the table's rule", method, target);
  }

  const auto& pattern = table.patterns[static_cast<std::size_t>(row)];
  std::size_t params = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!is_param(pattern[i])) continue;
    if (params >= match->params.size() || match->params[params].first != pattern[i] ||
        match->params[params].second != (*segments)[i]) {
      fail("a parameter is not bound to its own segment", method, target);
    }
    ++params;
  }
  if (params != match->params.size()) fail("the match binds another number of parameters", method, target);
  return 0;
}
