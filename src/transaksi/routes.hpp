// The contract routes, in their order of registration.
#pragma once

#include <tuple>

#include "api/reply_shapes.hpp"
#include "api/route.hpp"
#include "transaksi/handlers.hpp"
#include "transaksi/listing.hpp"
#include "transaksi/records.hpp"

namespace selatan::transaksi {

// Ties each method and path to the Handlers member that answers it and to the type describing its
// reply. Both listings are described by ContractWithKonsumen rows, while the read by id has bare
// Transaksis rows without the consumer.
inline constexpr auto routes = std::tuple{
    api::route("PUT", "/transaksi/:id", &Handlers::update, api::Updated{}),
    api::route("POST", "/transaksi/", &Handlers::create, api::Created{}),
    api::route("GET", "/transaksi/", &Handlers::all, api::SelectedRows<ContractWithKonsumen>{}),
    api::route("GET", "/transaksi/:id", &Handlers::by_id, api::Rows<Transaksis>{}),
    api::route("GET", "/transaksi/konsumen/:id", &Handlers::of_konsumen, api::Rows<ContractWithKonsumen>{}),
};

}  // namespace selatan::transaksi
