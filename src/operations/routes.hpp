// The operations routes: the probes and the metrics.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "api/route.hpp"
#include "operations/metrics.hpp"
#include "operations/probes.hpp"

namespace selatan::operations {

inline constexpr auto probe_routes = std::tuple{
    api::route("GET", "/healthz", &Probes::healthz),
    api::route("GET", "/readyz", &Probes::readyz),
};

inline constexpr auto metrics_routes = std::tuple{
    api::route("GET", "/metrics", &Metrics::scrape),
};

// The paths that need no access token.
inline const std::vector<std::string> open_paths = {"/healthz", "/readyz", "/metrics"};

}  // namespace selatan::operations
