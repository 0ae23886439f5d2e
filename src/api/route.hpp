// The routes of a resource, declared once as a table next to its handlers: each row a method, a pattern, the
// member of the resource's handler object that serves it and the shape of its replies (reply_shapes.hpp). A
// member takes the typed parts of its request, each read from the HTTP request by Part::read (a PathId, a
// CheckedBody, ...), and gives the reply:
//
//   inline constexpr auto routes =
//       std::tuple{api::route("GET", "/konsumen/:id", &Handlers::by_id, api::Rows<Konsumens>{}, "A consumer"), ...};
//
// Bound to the handler object, the rows become the web layer's routes; read alone, they give the patterns, the
// paths open without the access token and the API description (openapi.hpp). A row made by open_route is an
// operator's route (the probes, the metrics): it needs no token, and the server answers it whatever the
// connections and the handlers running (web::RouteClass::vital), so its member must be cheap.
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
  using Handlers = H;
  using ReplyShape = Shape;
  using RequestParts = std::tuple<Parts...>;
  std::string_view method;
  std::string_view pattern;
  boost::asio::awaitable<web::Reply> (H::*handle)(Parts...) const;
  bool open = false;  // served without the access token, and whatever the server's bounds
  Shape shape;
  std::string_view summary;  // what the route does, in a few words, for the API description
};

template <class H, class Shape, class... Parts>
constexpr Route<H, Shape, Parts...> route(std::string_view method, std::string_view pattern,
                                          boost::asio::awaitable<web::Reply> (H::*handle)(Parts...) const, Shape shape,
                                          std::string_view summary) {
  return {method, pattern, handle, false, shape, summary};
}
template <class H, class Shape, class... Parts>
constexpr Route<H, Shape, Parts...> open_route(std::string_view method, std::string_view pattern,
                                               boost::asio::awaitable<web::Reply> (H::*handle)(Parts...) const,
                                               Shape shape, std::string_view summary) {
  return {method, pattern, handle, true, shape, summary};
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

// Calls visit(row) for every row of every table, in order.
template <class... Tables, class Visit>
constexpr void for_each_row(const std::tuple<Tables...>& tables, Visit&& visit) {
  std::apply([&](const auto&... table) { (std::apply([&](const auto&... row) { (visit(row), ...); }, table), ...); },
             tables);
}

// Adds the tables' routes to the router in their order, each bound to the handler object of its type among
// `handlers` (a tuple of const references), which must outlive the router. Stops at the first route the router
// refuses, with its text.
template <class... Tables, class... Objects>
Result<void> add_routes(web::Router& router, const std::tuple<Tables...>& tables,
                        const std::tuple<const Objects&...>& handlers, const Replies& replies) {
  Result<void> added;
  for_each_row(tables, [&](const auto& row) {
    using H = typename std::remove_cvref_t<decltype(row)>::Handlers;
    if (added)
      added = router.add(row.method, row.pattern, api::bind(row, std::get<const H&>(handlers), replies),
                         row.open ? web::RouteClass::vital : web::RouteClass::ordinary);
  });
  return added;
}

struct RoutePattern {
  std::string_view method;
  std::string_view pattern;
  bool open = false;  // served without the access token
};

// The tables' methods and patterns, in order.
template <class... Tables>
std::vector<RoutePattern> patterns(const std::tuple<Tables...>& tables) {
  std::vector<RoutePattern> all;
  for_each_row(tables, [&](const auto& row) { all.push_back({row.method, row.pattern, row.open}); });
  return all;
}

}  // namespace selatan::api
