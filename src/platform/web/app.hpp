// The web application: its router and its filters, and the dispatch of one request through them. Routes and filters are set up at start-up and only read while serving.
//
// Dispatch, for each request:
//   1. the filters whose path pattern matches run in the order they were inserted; a filter that
//      writes a status ends the request there;
//   2. the route of the request's method and path is looked up; no route: the plain error reply 404 "Not Found";
//      a malformed percent escape in the path: the plain error reply 400 "Bad Request";
//   3. the route's handler runs, a coroutine, and its reply joins what the filters set (its header fields replace
//      theirs of the same name); an exception escaping the handler becomes the plain error reply 500 "Internal
//      Server Error" in place of its reply.
// Nothing blocks: all three steps run on the I/O thread of the request's connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.hpp"
#include "platform/web/context.hpp"
#include "platform/web/router.hpp"

namespace selatan::web {

// A filter runs before the route is looked up, for every request whose path matches its pattern. It must not
// block: it runs on an I/O thread.
using Filter = std::function<void(Context&)>;

class App {
 public:
  Router& router() { return router_; }
  const Router& router() const { return router_; }

  // Patterns: "*" for every path; otherwise segments as for routes, where ":name" matches any one segment and a
  // last segment "*" matches the rest of the path (none included).
  void insert_filter(std::string_view pattern, Filter filter);

  // Steps 1 and 2: true when the matched route's handler must run, false when the reply is complete.
  bool begin(Context& ctx) const;
  // Step 3, after begin returned true.
  boost::asio::awaitable<void> run(Context& ctx) const;

 private:
  struct FilterEntry {
    std::vector<std::string> pattern;
    Filter filter;
  };

  Router router_;
  std::vector<FilterEntry> filters_;
};

}  // namespace selatan::web
