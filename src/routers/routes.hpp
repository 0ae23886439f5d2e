// The route table: the consumers' rows first, then the instalments', then the contracts'.
#pragma once

#include "platform/web/router.hpp"

namespace selatan::routers {

void routerKonsumens(web::Router& r);
void routerTransaksiDetails(web::Router& r);
void routerTransaksis(web::Router& r);

// Registers every row in order; a row the router refuses throws web::RouteError.
inline void register_routes(web::Router& r) {
  routerKonsumens(r);
  routerTransaksiDetails(r);
  routerTransaksis(r);
}

}  // namespace selatan::routers
