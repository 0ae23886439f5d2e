// The consumer routes, in their order of registration.
#pragma once

#include <tuple>

#include "api/reply_shapes.hpp"
#include "api/route.hpp"
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {

// The segment name ":filename" must match the one ExportName::read asks for. HEAD has no entries
// of its own: the router answers it as GET, and ExportAsked tells the export handler which was
// asked.
inline constexpr auto routes = std::tuple{
    api::route("PUT", "/konsumen/:id", &Handlers::update, api::Updated{}),
    api::route("POST", "/konsumen/", &Handlers::create, api::Created{}),
    api::route("GET", "/konsumen_excel/:filename", &Handlers::export_workbook, api::Workbook{}),
    api::route("GET", "/konsumen/", &Handlers::all, api::SelectedRows<Konsumens>{}),
    api::route("GET", "/konsumen/:id", &Handlers::by_id, api::Rows<Konsumens>{}),
};

}  // namespace selatan::konsumen
