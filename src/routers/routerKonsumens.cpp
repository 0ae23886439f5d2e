// Routes of the consumers.
#include "controllers/KonsumensController.hpp"
#include "routers/routes.hpp"

namespace selatan::routers {

// Binds the consumers' methods and patterns to the actions of one controller; PUT and GET share
// "/konsumen/:id" and differ by method alone.
void routerKonsumens(web::Router& r) {
  using controllers::KonsumensController;
  r.add("PUT", "/konsumen/:id", web::controller_action(&KonsumensController::UpdateKonsumens));
  r.add("POST", "/konsumen/", web::controller_action(&KonsumensController::CreateKonsumens));
  // Its own first segment keeps a file name from being read as the :id of "/konsumen/:id".
  r.add("GET", "/konsumen_excel/:filename", web::controller_action(&KonsumensController::ExcelKonsumens));
  r.add("GET", "/konsumen/", web::controller_action(&KonsumensController::GetAllKonsumens));
  r.add("GET", "/konsumen/:id", web::controller_action(&KonsumensController::GetKonsumensById));
}

}  // namespace selatan::routers
