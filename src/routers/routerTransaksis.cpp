// Routes of the contracts.
#include "controllers/TransaksisController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

// Binds the contracts' methods and patterns to one controller, with separate lookups by contract
// and by consumer.
void routerTransaksis(web::Router& r) {
  using controllers::TransaksisController;
  r.add("PUT", "/transaksi/:id", web::controller_action(&TransaksisController::UpdateTransaksis));
  r.add("POST", "/transaksi/", web::controller_action(&TransaksisController::CreateTransaksis));
  r.add("GET", "/transaksi/", web::controller_action(&TransaksisController::GetAllTransaksis));
  r.add("GET", "/transaksi/:id", web::controller_action(&TransaksisController::GetTransaksisById));
  // The fixed word "konsumen" adds a segment, so "/transaksi/konsumen/7" differs in shape from
  // "/transaksi/:id" and 7 is a consumer's id.
  r.add("GET", "/transaksi/konsumen/:id", web::controller_action(&TransaksisController::GetTransaksiByIdKons));
}

}  // namespace selatan::routers
