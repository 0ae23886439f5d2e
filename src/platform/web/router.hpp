// The application router: one pattern tree per HTTP method. A route ties a method and a URL pattern to a
// handler, which every request the route matches goes to.
//
//   router.add("GET", "/konsumen/:id", handler);
//
// Patterns: fixed segments and parameter segments (":id"), see path.hpp for the splitting. Matching: a fixed
// segment is compared byte for byte (letter case counts) with the decoded path segment; a parameter binds any
// one segment. Where a fixed and a parameter branch both exist at one depth, the fixed branch is tried first
// and the parameter branch when the fixed one leads to no route, so GET /transaksi/konsumen binds
// :id = "konsumen" on "/transaksi/:id" while GET /transaksi/konsumen/7 goes to "/transaksi/konsumen/:id".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/web/context.hpp"
#include "platform/web/handler.hpp"

namespace selatan::web {

// What the server owes a route's requests when it is at its bounds.
enum class RouteClass {
  ordinary,  // refused (503) when the handlers running or the open connections are at their bound
  vital,     // served whatever the running handlers and the open connections (the probes, the metrics): a
             // vital handler must be cheap and answer within its own short limit
};

struct Route {
  std::string method;   // upper case
  std::string pattern;  // as registered
  std::vector<std::pair<std::size_t, std::string>> params;  // segment position and ":name"
  Handler handle;
  RouteClass kind = RouteClass::ordinary;
};

struct Match {
  const Route* route = nullptr;
  Params params;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Upper-cases the method, checks it, the pattern and the handler, and adds the route to its method's tree.
  // A route that cannot be registered (an unknown method, a bad pattern, a route registered twice) fails with
  // the reason and adds no route.
  Result<void> add(std::string_view method, std::string_view pattern, Handler handle,
                   RouteClass kind = RouteClass::ordinary);

  // The route of the method (exact text) for the decoded path segments, with the parameters it binds.
  std::optional<Match> find(std::string_view method, const std::vector<std::string>& segments) const;

  // Every route, in registration order.
  std::vector<const Route*> routes() const;

  // GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD, TRACE and CONNECT.
  static bool known_method(std::string_view upper_case_method);

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace selatan::web
