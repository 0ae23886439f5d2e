// The service's HTTP API: the handler objects of its three resources and its route table, the consumers' routes
// first, then the instalments', then the contracts'.
#pragma once

#include <vector>

#include "api/openapi.hpp"
#include "api/replies.hpp"
#include "api/route.hpp"
#include "konsumen/handlers.hpp"
#include "platform/web/router.hpp"
#include "transaksi/handlers.hpp"
#include "transaksi_detail/handlers.hpp"

namespace selatan::service {

struct Api {
  konsumen::Handlers konsumen;
  transaksi_detail::Handlers transaksi_details;
  transaksi::Handlers transaksi;
};

// Adds every route in order, each bound to its handler object, which must outlive the router. A route the router
// refuses throws web::RouteError.
void add_routes(web::Router& router, const Api& api, const api::Replies& replies);

// The methods and patterns of the route table, in order.
std::vector<api::RoutePattern> route_patterns();

// Adds the route table's rows to the API description, in order.
void describe_routes(api::ApiDescription& description);

}  // namespace selatan::service
