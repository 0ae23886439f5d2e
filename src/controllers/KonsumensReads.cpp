// Consumer reads: every consumer, or those of one id, as a JSON array; null when there is none.
#include "controllers/IdParam.hpp"
#include "controllers/KonsumensController.hpp"
#include "controllers/replies.hpp"
#include "models/Konsumen.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::controllers {

void KonsumensController::GetAllKonsumens() {
  try {
    auto list = orm::Ormer("default").all<models::Konsumens>("konsumens");
    if (!list.empty()) Data["json"] = web::Json(std::move(list));
  } catch (const orm::Error&) {
    ReplyError(*this);
    return;
  }
  ServeJSON();
}

void KonsumensController::GetKonsumensById() {
  try {
    auto list = orm::Ormer("default").filter<models::Konsumens>("konsumens", "id", ParseId(Param(":id")));
    if (!list.empty()) Data["json"] = web::Json(std::move(list));
  } catch (const orm::Error&) {
    ReplyError(*this);
    return;
  }
  ServeJSON();
}

}  // namespace selatan::controllers
