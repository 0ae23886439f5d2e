// Routes of the instalments. The one pattern "/transaksidetails/:id" names a consumer under GET and an
// instalment under PUT.
#include "controllers/TransaksiDetailsController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

void routerTransaksiDetails(web::Router& r) {
  using controllers::TransaksiDetailsController;
  r.add("PUT", "/transaksidetails/:id", &TransaksiDetailsController::UpdateTransaksiDetails,
        "UpdateTransaksiDetails");
  r.add("POST", "/transaksidetails/", &TransaksiDetailsController::CreateTransaksiDetails, "CreateTransaksiDetails");
  r.add("GET", "/transaksidetails/", &TransaksiDetailsController::GetAllTransaksiDetails, "GetAllTransaksiDetails");
  r.add("GET", "/transaksidetails/:id", &TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen,
        "GetTransaksiDetailsByIdKonsumen");
}

}  // namespace selatan::routers
