// Routes of the instalments. The one pattern "/transaksidetails/:id" names a consumer under GET and an
// instalment under PUT.
#include "controllers/TransaksiDetailsController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

void routerTransaksiDetails(web::Router& r) {
  using controllers::TransaksiDetailsController;
  r.add("PUT", "/transaksidetails/:id", web::controller_action(&TransaksiDetailsController::UpdateTransaksiDetails));
  r.add("POST", "/transaksidetails/", web::controller_action(&TransaksiDetailsController::CreateTransaksiDetails));
  r.add("GET", "/transaksidetails/", web::controller_action(&TransaksiDetailsController::GetAllTransaksiDetails));
  r.add("GET", "/transaksidetails/:id",
        web::controller_action(&TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen));
}

}  // namespace selatan::routers
