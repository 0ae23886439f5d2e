// Every route the service serves, table by table in the order of registration: the consumers', the instalments',
// the contracts', then the operations' (probes, metrics, API description). The router, the access token's open
// paths, the API description and the fuzz targets all read this one list.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "api/route.hpp"
#include "konsumen/routes.hpp"
#include "operations/routes.hpp"
#include "transaksi/routes.hpp"
#include "transaksi_detail/routes.hpp"

namespace selatan::service {

inline constexpr auto route_tables = std::tuple{konsumen::routes,        transaksi_detail::routes,
                                                transaksi::routes,       operations::probe_routes,
                                                operations::metrics_routes, operations::document_routes};

// The objects the routes are bound to, one of each handler type that the tables name.
using RouteHandlers =
    std::tuple<const konsumen::Handlers&, const transaksi_detail::Handlers&, const transaksi::Handlers&,
               const operations::Probes&, const operations::Metrics&, const operations::ApiDocument&>;

// The methods and patterns of every route, in order.
inline std::vector<api::RoutePattern> route_patterns() { return api::patterns(route_tables); }

// The paths served without the access token.
inline std::vector<std::string> open_paths() {
  std::vector<std::string> paths;
  for (const api::RoutePattern& route : route_patterns())
    if (route.open) paths.emplace_back(route.pattern);
  return paths;
}

}  // namespace selatan::service
