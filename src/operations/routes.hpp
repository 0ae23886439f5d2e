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

// The paths that need no access token.
inline const std::vector<std::string> open_paths = {"/healthz", "/readyz", "/metrics"};

}  // namespace selatan::operations
