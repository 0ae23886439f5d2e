// The routes of a resource, declared once as a table next to its handlers: each row a method, a pattern, the
// member of the resource's handler object that serves it and the shape of its replies (reply_shapes.hpp). A
// member takes the typed parts of its request, each read from the HTTP request by Part::read (a PathId, a
// CheckedBody, ...), and gives the reply:
//
//   inline constexpr auto routes =
//       std::tuple{api::route("GET", "/konsumen/:id", &Handlers::by_id, api::Rows<Konsumens>{}), ...};
//
// Bound to the handler object, the rows become the web layer's routes; read alone, they give the patterns and
// the API description (openapi.hpp).
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/refusal.hpp"
#include "api/replies.hpp"
#include "platform/web/handler.hpp"
#include "platform/web/router.hpp"

namespace selatan::api {

template <class H, class Shape, class... Parts>
struct Route {
  using ReplyShape = Shape;
  using RequestParts = std::tuple<Parts...>;
  std::string_view method;
  std::string_view pattern;
  boost::asio::awaitable<web::Reply> (H::*handle)(Parts...) const;
};

template <class H, class Shape, class... Parts>
constexpr Route<H, Shape, Parts...> route(std::string_view method, std::string_view pattern,
                                          boost::asio::awaitable<web::Reply> (H::*handle)(Parts...) const, Shape) {
  return {method, pattern, handle};
}

// The parts of a request in order, or the first refusal; the parts after a refusal are not read.
template <class... Parts>
std::variant<std::tuple<Parts...>, Refusal> read_parts(web::Context& ctx) {
  std::optional<Refusal> refused;
  [[maybe_unused]] auto read_one = [&]<class Part>(std::type_identity<Part>) {
    std::optional<Part> part;
    if (refused) return part;
    Read<Part> read = Part::read(ctx);
    if (auto* refusal = std::get_if<Refusal>(&read)) refused = std::move(*refusal);
    else part.emplace(std::get<Part>(std::move(read)));
    return part;
  };
  std::tuple<std::optional<Parts>...> parts{read_one(std::type_identity<Parts>{})...};  // read in order
  if (refused) return *std::move(refused);
  return std::apply([](auto&... part) { return std::tuple<Parts...>(std::move(*part)...); }, parts);
}

// The web handler of a route on its object: the request's parts are read on the I/O thread, then the member runs
// on them; a refusal is the reply without running it.
template <class H, class Shape, class... Parts>
web::Handler bind(const Route<H, Shape, Parts...>& route, const H& handlers, const Replies& replies) {
  return [handle = route.handle, &handlers, replies](web::Context& ctx) {
    auto parts = read_parts<Parts...>(ctx);
    if (auto* refusal = std::get_if<Refusal>(&parts)) return web::ready(replies.refused(*refusal));
    return std::apply([&](auto&... part) { return (handlers.*handle)(std::move(part)...); },
                      std::get<std::tuple<Parts...>>(parts));
  };
}

// Adds the table's routes to the router in their order, each bound to the handler object, which must outlive the
// router.
template <class H, class... Routes>
void add_routes(web::Router& router, const std::tuple<Routes...>& table, const H& handlers, const Replies& replies) {
  std::apply(
      [&](const auto&... row) { (router.add(row.method, row.pattern, api::bind(row, handlers, replies)), ...); },
      table);
}

struct RoutePattern {
  std::string_view method;
  std::string_view pattern;
};

// The table's methods and patterns, in order.
template <class... Routes>
std::vector<RoutePattern> patterns(const std::tuple<Routes...>& table) {
  return std::apply([](const auto&... row) { return std::vector<RoutePattern>{{row.method, row.pattern}...}; },
                    table);
}

}  // namespace selatan::api
