// The application router: one pattern tree per HTTP method. A route ties a method and a URL pattern to a named
// action of a controller kind; every request gets a fresh controller made by the route.
//
//   router.add("GET", "/konsumen/:id", &KonsumensController::GetKonsumensById, "GetKonsumensById");
//
// Patterns: fixed segments and parameter segments (":id"), see path.hpp for the splitting. Matching: a fixed
// segment is compared byte for byte (letter case counts) with the decoded path segment; a parameter binds any
// one segment. Where a fixed and a parameter branch both exist at one depth, the fixed branch is tried first
// and the parameter branch when the fixed one leads to no route, so GET /transaksi/konsumen binds
// :id = "konsumen" on "/transaksi/:id" while GET /transaksi/konsumen/7 goes to "/transaksi/konsumen/:id".
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/web/context.hpp"
#include "platform/web/controller.hpp"

namespace selatan::web {

// A route that cannot be registered: an unknown method, a bad pattern, a route registered twice.
struct RouteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;
using ActionCall = std::function<void(Controller&)>;

struct Route {
  std::string method;   // upper case
  std::string pattern;  // as registered
  std::string action_name;
  std::vector<std::pair<std::size_t, std::string>> params;  // segment position and ":name"
  ControllerFactory make;
  ActionCall run;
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

  // A route whose controllers are default-constructed.
  template <class C>
  void add(std::string_view method, std::string_view pattern, void (C::*action)(), std::string_view action_name = {}) {
    add(method, pattern, [] { return std::make_unique<C>(); }, action, action_name);
  }

  // A route whose controllers come from `make` (any callable returning std::unique_ptr<C>).
  template <class C, class Make>
    requires std::invocable<Make&>
  void add(std::string_view method, std::string_view pattern, Make make, void (C::*action)(),
           std::string_view action_name = {}) {
    static_assert(std::is_base_of_v<Controller, C>, "a controller derives from web::Controller");
    add_route(
        method, pattern, [make = std::move(make)]() mutable -> std::unique_ptr<Controller> { return make(); },
        [action](Controller& c) { (static_cast<C&>(c).*action)(); }, action_name);
  }

  // Upper-cases the method, checks it and the pattern, makes one controller to check the factory, and adds the
  // route to its method's tree. Throws RouteError with the reason.
  void add_route(std::string_view method, std::string_view pattern, ControllerFactory make, ActionCall run,
                 std::string_view action_name);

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
