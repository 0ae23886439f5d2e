// Consumer writes: checked, then handed to the broker; nothing touches the database.
#include "controllers/KonsumensController.hpp"
#include "controllers/KonsumensMessages.hpp"
#include "controllers/checks.hpp"
#include "controllers/replies.hpp"

namespace selatan::controllers {
namespace {

// A failed check is the reply, with the default status; true when the request may go on.
bool passes_check(KonsumensController& c) {
  std::string result = AllKonsumensCheck(c.Body());
  if (result.empty()) return true;
  c.Data["json"] = web::Json(std::move(result));
  c.ServeJSON();
  return false;
}

}  // namespace

void KonsumensController::CreateKonsumens() {
  if (!passes_check(*this)) return;
  // The mail message follows only a consumer that was handed over.
  if (CreateKonsumensMessage(*this) != "success" || EmailKonsumensMessage(*this) != "success")
    return ReplyError(*this);
  Data["json"] = web::Json(std::string("Successfully insert data"));
  ServeJSON();
}

void KonsumensController::UpdateKonsumens() {
  if (!passes_check(*this)) return;
  if (UpdateKonsumensMessage(*this) != "success") return ReplyError(*this);
  Data["json"] = web::Json("Successfully update data with id " + Param(":id"));
  ServeJSON();
}

}  // namespace selatan::controllers
