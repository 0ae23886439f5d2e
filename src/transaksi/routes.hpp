// The contract routes, in their order of registration.
#pragma once

#include <tuple>

#include "api/route.hpp"
#include "transaksi/handlers.hpp"

namespace selatan::transaksi {

inline constexpr auto routes = std::tuple{
    api::route("PUT", "/transaksi/:id", &Handlers::update),
    api::route("POST", "/transaksi/", &Handlers::create),
    api::route("GET", "/transaksi/", &Handlers::all),
    api::route("GET", "/transaksi/:id", &Handlers::by_id),
    api::route("GET", "/transaksi/konsumen/:id", &Handlers::of_konsumen),
};

}  // namespace selatan::transaksi
