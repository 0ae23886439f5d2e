// Contract writes: the body is checked, then decoded, and only its Transaksi fields reach the database.
#include <string>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/checks.hpp"
#include "controllers/replies.hpp"
#include "models/Transaksi.hpp"
#include "platform/json/decode.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::controllers {

namespace {

// The contract the body describes: its Transaksi fields only, with no id and zero times.
models::Transaksis contract_from(std::string_view body) {
  models::Transaksis decoded;
  json::decode(body, decoded);
  models::Transaksis row;
  row.Transaksi = std::move(decoded.Transaksi);
  return row;
}

}  // namespace

void TransaksisController::CreateTransaksis() {
  if (std::string failed = AllTransaksisCheck(Body()); !failed.empty()) {
    Data["json"] = web::Json(std::move(failed));
    return ServeJSON();
  }
  models::Transaksis row = contract_from(Body());
  try {
    orm::Ormer("default").insert(row);
  } catch (const orm::Error&) {  // a value beyond its column, the database out of reach
    return ReplyError(*this);
  }
  Data["json"] = web::Json(SavedText);
  ServeJSON();
}

void TransaksisController::UpdateTransaksis() {
  if (std::string failed = AllTransaksisCheck(Body()); !failed.empty()) {
    Data["json"] = web::Json(std::move(failed));
    return ServeJSON();
  }
  models::Transaksis row = contract_from(Body());
  row.Id = ParseId(Param(":id"));
  int64_t changed = 0;
  try {
    changed = orm::Ormer("default").update(row);
  } catch (const orm::Error&) {
    return ReplyError(*this);
  }
  if (changed == 0) return ReplyError(*this, 404, std::string(NotFoundText));
  Data["json"] = web::Json(std::string(UpdatedText) + Param(":id"));
  ServeJSON();
}

}  // namespace selatan::controllers
