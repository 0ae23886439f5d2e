// The route table of the service.
#include "service/api.hpp"

#include "konsumen/routes.hpp"
#include "transaksi/routes.hpp"
#include "transaksi_detail/routes.hpp"

namespace selatan::service {

// Registers, describes and lists the same three route tables. Each function names the tables
// itself, in the same order, so a table added to one must be added to the other two or the router
// and the description will disagree.
void add_routes(web::Router& router, const Api& api, const api::Replies& replies) {
  api::add_routes(router, konsumen::routes, api.konsumen, replies);
  api::add_routes(router, transaksi_detail::routes, api.transaksi_details, replies);
  api::add_routes(router, transaksi::routes, api.transaksi, replies);
}

void describe_routes(api::ApiDescription& description) {
  description.add(konsumen::routes);
  description.add(transaksi_detail::routes);
  description.add(transaksi::routes);
}

// Joins the tables' patterns into one list, in the order add_routes() registers them.
std::vector<api::RoutePattern> route_patterns() {
  std::vector<api::RoutePattern> all;
  for (const auto& table : {api::patterns(konsumen::routes), api::patterns(transaksi_detail::routes),
                            api::patterns(transaksi::routes)})
    all.insert(all.end(), table.begin(), table.end());
  return all;
}

}  // namespace selatan::service
