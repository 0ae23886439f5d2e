// The consumer routes, in their order of registration.
#pragma once

#include <tuple>

#include "api/route.hpp"
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {

inline constexpr auto routes = std::tuple{
    api::route("PUT", "/konsumen/:id", &Handlers::update),
    api::route("POST", "/konsumen/", &Handlers::create),
    api::route("GET", "/konsumen_excel/:filename", &Handlers::export_workbook),
    api::route("GET", "/konsumen/", &Handlers::all),
    api::route("GET", "/konsumen/:id", &Handlers::by_id),
};

}  // namespace selatan::konsumen
