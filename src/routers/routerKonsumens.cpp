// Routes of the consumers.
#include "controllers/KonsumensController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

void routerKonsumens(web::Router& r) {
  using controllers::KonsumensController;
  r.add("PUT", "/konsumen/:id", &KonsumensController::UpdateKonsumens, "UpdateKonsumens");
  r.add("POST", "/konsumen/", &KonsumensController::CreateKonsumens, "CreateKonsumens");
  r.add("GET", "/konsumen_excel/:filename", &KonsumensController::ExcelKonsumens, "ExcelKonsumens");
  r.add("GET", "/konsumen/", &KonsumensController::GetAllKonsumens, "GetAllKonsumens");
  r.add("GET", "/konsumen/:id", &KonsumensController::GetKonsumensById, "GetKonsumensById");
}

}  // namespace selatan::routers
