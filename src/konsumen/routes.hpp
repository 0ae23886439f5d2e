// The consumer routes, in their order of registration.
#pragma once

#include <tuple>

#include "api/reply_shapes.hpp"
#include "api/route.hpp"
#include "konsumen/handlers.hpp"

namespace selatan::konsumen {

inline constexpr auto routes = std::tuple{
    api::route("PUT", "/konsumen/:id", &Handlers::update, api::Updated{updated_text, true},
               "Hand a consumer's new data to the broker"),
    api::route("POST", "/konsumen/", &Handlers::create, api::Created{created_text, true},
               "Hand a new consumer to the broker"),
    api::route("GET", "/konsumen_excel/:filename", &Handlers::export_workbook,
               api::Workbook{invalid_name_text}, "Export the consumers, all or those selected, as a workbook"),
    api::route("GET", "/konsumen/", &Handlers::all, api::SelectedRows<Konsumens>{}, "List the consumers"),
    api::route("GET", "/konsumen/:id", &Handlers::by_id, api::Rows<Konsumens>{}, "Get a consumer"),
};

}  // namespace selatan::konsumen
