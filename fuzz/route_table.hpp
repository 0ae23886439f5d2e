// The service's own route table for the fuzz targets that look routes up: the rows routers::register_routes
// registers for the service (method and pattern, in their order), read back from a router, and the same rows
// bound to handlers that reply nothing, for targets that run what they route to.
#pragma once

#include <string>
#include <vector>

#include "platform/web/router.hpp"
#include "routers/routes.hpp"

namespace selatan::fuzz {

struct RouteRow {
  std::string method;
  std::string pattern;
};

// The rows of the service's route table, in registration order.
inline std::vector<RouteRow> service_route_rows() {
  web::Router service;
  routers::register_routes(service);
  std::vector<RouteRow> rows;
  for (const web::Route* route : service.routes()) rows.push_back({route->method, route->pattern});
  return rows;
}

// Registers the rows, in their order, each on a handler that replies nothing.
inline void register_route_rows(web::Router& router, const std::vector<RouteRow>& rows) {
  for (const auto& row : rows)
    router.add(row.method, row.pattern, [](web::Context&) { return web::ready(web::Reply{}); });
}

}  // namespace selatan::fuzz
