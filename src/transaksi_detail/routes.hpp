// The instalment routes, in their order of registration. The one pattern "/transaksidetails/:id" names a consumer
// under GET and an instalment under PUT.
#pragma once

#include <tuple>

#include "api/record_writes.hpp"
#include "api/reply_shapes.hpp"
#include "api/route.hpp"
#include "transaksi_detail/handlers.hpp"
#include "transaksi_detail/listing.hpp"

namespace selatan::transaksi_detail {

inline constexpr auto routes = std::tuple{
    api::route("PUT", "/transaksidetails/:id", &Handlers::update, api::Updated{api::updated_text}, "Replace an instalment"),
    api::route("POST", "/transaksidetails/", &Handlers::create, api::Created{api::saved_text}, "Create an instalment"),
    api::route("GET", "/transaksidetails/", &Handlers::all, api::Lists<Listing>{},
               "List the instalments with their contracts and consumers"),
    api::route("GET", "/transaksidetails/:id", &Handlers::of_konsumen, api::Lists<Listing>{},
               "List a consumer's instalments"),
};

}  // namespace selatan::transaksi_detail
