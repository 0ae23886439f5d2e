// The operations routes: the probes and the metrics, which need no access token, the API description, and the
// API page.
#pragma once

#include <tuple>

#include "api/route.hpp"
#include "operations/api_document.hpp"
#include "operations/api_page.hpp"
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

// The API page and its files: served without a token, within the server's bounds as the API is; not part of
// route_tables (service/routes.hpp), since the description leaves them out, and added only when the page's files
// are there.
inline constexpr auto page_routes = std::tuple{
    api::route("GET", page_path, &ApiPage::page, PageFiles{}, "Read the API page"),
    api::route("GET", "/docs/:file", &ApiPage::file, PageFiles{}, "Read a file of the API page"),
};

}  // namespace selatan::operations
