// The operations routes: the probes, the metrics and the API description.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "api/route.hpp"
#include "operations/api_document.hpp"
#include "operations/metrics.hpp"
#include "operations/probes.hpp"
#include "operations/shapes.hpp"

namespace selatan::operations {

inline constexpr auto probe_routes = std::tuple{
    api::route("GET", "/healthz", &Probes::healthz, Health{}),
    api::route("GET", "/readyz", &Probes::readyz, Readiness{}),
};

inline constexpr auto metrics_routes = std::tuple{
    api::route("GET", "/metrics", &Metrics::scrape, MetricsText{}),
};

inline constexpr auto document_routes = std::tuple{
    api::route("GET", "/openapi.json", &ApiDocument::openapi, Description{}),
};

// The paths that need no access token: the probes' and the metrics'.
inline std::vector<std::string> open_paths() {
  std::vector<std::string> paths;
  for (const auto& table : {api::patterns(probe_routes), api::patterns(metrics_routes)})
    for (const api::RoutePattern& route : table) paths.emplace_back(route.pattern);
  return paths;
}

}  // namespace selatan::operations
