// The operations routes: the probes and the metrics, which need no access token, and the API description.
#pragma once

#include <tuple>

#include "api/route.hpp"
#include "operations/api_document.hpp"
#include "operations/metrics.hpp"
#include "operations/probes.hpp"
#include "operations/shapes.hpp"

namespace selatan::operations {

inline constexpr auto probe_routes = std::tuple{
    api::open_route("GET", "/healthz", &Probes::healthz, Health{}, "Tell whether the process serves"),
    api::open_route("GET", "/readyz", &Probes::readyz, Readiness{}, "Tell whether the database answers"),
};

inline constexpr auto metrics_routes = std::tuple{
    api::open_route("GET", "/metrics", &Metrics::scrape, MetricsText{}, "Read the metrics"),
};

inline constexpr auto document_routes = std::tuple{
    api::route("GET", "/openapi.json", &ApiDocument::openapi, Description{}, "Read this API description"),
};

}  // namespace selatan::operations
