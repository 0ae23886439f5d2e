// Instalment writes: the body is checked, then decoded, and only its Transaksi_detail fields reach the database.
#include <string>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksiDetailsController.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/checks.hpp"
#include "controllers/replies.hpp"
#include "models/Transaksi_details.hpp"
#include "platform/json/decode.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::controllers {

namespace {

// The instalment the body describes: its Transaksi_detail fields only, with no id and zero times.
models::Transaksi_details instalment_from(std::string_view body) {
  models::Transaksi_details decoded;
  json::decode(body, decoded);
  models::Transaksi_details row;
  row.Transaksi_detail = decoded.Transaksi_detail;
  return row;
}

}  // namespace

void TransaksiDetailsController::CreateTransaksiDetails() {
  if (std::string failed = AllTransaksiDetailsCheck(Body()); !failed.empty()) {
    Data["json"] = web::Json(std::move(failed));
    return ServeJSON();
  }
  models::Transaksi_details row = instalment_from(Body());
  try {
    orm::Ormer("default").insert(row);
  } catch (const orm::Error&) {  // a value beyond its column, the database out of reach
    return ReplyError(*this);
  }
  Data["json"] = web::Json(SavedText);
  ServeJSON();
}

void TransaksiDetailsController::UpdateTransaksiDetails() {
  if (std::string failed = AllTransaksiDetailsCheck(Body()); !failed.empty()) {
    Data["json"] = web::Json(std::move(failed));
    return ServeJSON();
  }
  models::Transaksi_details row = instalment_from(Body());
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
