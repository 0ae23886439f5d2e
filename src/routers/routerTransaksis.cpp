// Routes of the contracts.
#include "controllers/TransaksisController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

void routerTransaksis(web::Router& r) {
  using controllers::TransaksisController;
  r.add("PUT", "/transaksi/:id", &TransaksisController::UpdateTransaksis, "UpdateTransaksis");
  r.add("POST", "/transaksi/", &TransaksisController::CreateTransaksis, "CreateTransaksis");
  r.add("GET", "/transaksi/", &TransaksisController::GetAllTransaksis, "GetAllTransaksis");
  r.add("GET", "/transaksi/:id", &TransaksisController::GetTransaksisById, "GetTransaksisById");
  r.add("GET", "/transaksi/konsumen/:id", &TransaksisController::GetTransaksiByIdKons, "GetTransaksiByIdKons");
}

}  // namespace selatan::routers
