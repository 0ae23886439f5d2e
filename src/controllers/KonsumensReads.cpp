// Consumer reads: every consumer, or those of one id, as a JSON array; null when there is none.
#include "controllers/IdParam.hpp"
#include "controllers/KonsumensController.hpp"
#include "controllers/replies.hpp"
#include "models/Konsumen.hpp"
#include "controllers/database.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::controllers {

void KonsumensController::GetAllKonsumens() {
  try {
    ServeJSONList([](auto&& emit) { must(orm::Ormer(Db()).each<models::Konsumens>(emit)); });
  } catch (const orm::Error&) {
    ReplyError(*this);
  }
}

void KonsumensController::GetKonsumensById() {
  const int64_t id = ParseId(Param(":id"));
  try {
    ServeJSONList([&](auto&& emit) {
      must(orm::Ormer(Db()).each_filtered<models::Konsumens>("id", id, emit));
    });
  } catch (const orm::Error&) {
    ReplyError(*this);
  }
}

}  // namespace selatan::controllers
