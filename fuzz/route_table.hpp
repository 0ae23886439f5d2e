// The service's own route table for the fuzz targets that look routes up: its rows (method and pattern, in their
// order), and the same rows bound to handlers that reply nothing, for targets that run what they route to.
#pragma once

#include <string>
#include <cstdlib>
#include <vector>

#include "platform/web/router.hpp"
#include "service/routes.hpp"

namespace selatan::fuzz {

struct RouteRow {
  std::string method;
  std::string pattern;
};

// The rows of the service's route table, in registration order.
inline std::vector<RouteRow> service_route_rows() {
  std::vector<RouteRow> rows;
  for (const auto& row : service::route_patterns()) rows.push_back({std::string(row.method), std::string(row.pattern)});
  return rows;
}

// Registers the rows, in their order, each on a handler that replies nothing.
inline void register_route_rows(web::Router& router, const std::vector<RouteRow>& rows) {
  for (const auto& row : rows)
    if (!router.add(row.method, row.pattern, [](web::Context&) { return web::ready(web::Reply{}); })) std::abort();
}

}  // namespace selatan::fuzz
