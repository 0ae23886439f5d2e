// The instalment routes, in their order of registration. The one pattern "/transaksidetails/:id" names a consumer
// under GET and an instalment under PUT.
#pragma once

#include <tuple>

#include "api/reply_shapes.hpp"
#include "api/route.hpp"
#include "transaksi_detail/handlers.hpp"
#include "transaksi_detail/listing.hpp"

namespace selatan::transaksi_detail {

inline constexpr auto routes = std::tuple{
    api::route("PUT", "/transaksidetails/:id", &Handlers::update, api::Updated{}),
    api::route("POST", "/transaksidetails/", &Handlers::create, api::Created{}),
    api::route("GET", "/transaksidetails/", &Handlers::all, api::Lists<Listing>{}),
    api::route("GET", "/transaksidetails/:id", &Handlers::of_konsumen, api::Lists<Listing>{}),
};

}  // namespace selatan::transaksi_detail
