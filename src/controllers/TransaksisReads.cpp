// Contract reads: the listings of contracts with their consumers and the contract by id.
#include <string>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/listings.hpp"
#include "controllers/replies.hpp"
#include "models/Transaksi.hpp"
#include "platform/orm/ormer.hpp"
#include "structs/GetAllTransaksi.hpp"

namespace selatan::controllers {

void TransaksisController::GetAllTransaksis() {
  try {
    auto list = orm::Ormer("default").raw<structs::GetAllTransaksi>(listings::contracts);
    if (!list.empty()) Data["json"] = web::Json(std::move(list));
  } catch (const orm::Error&) {
    return ReplyError(*this);
  }
  ServeJSON();
}

void TransaksisController::GetTransaksiByIdKons() {
  const std::string sql = std::string(listings::contracts) + std::string(listings::contracts_of_konsumen);
  try {
    auto list = orm::Ormer("default").raw<structs::GetAllTransaksi>(sql, {ParseId(Param(":id"))});
    if (!list.empty()) Data["json"] = web::Json(std::move(list));
  } catch (const orm::Error&) {
    return ReplyError(*this);
  }
  ServeJSON();
}

void TransaksisController::GetTransaksisById() {
  try {
    auto list = orm::Ormer("default").filter<models::Transaksis>("Transaksis", "id", ParseId(Param(":id")));
    if (!list.empty()) Data["json"] = web::Json(std::move(list));
  } catch (const orm::Error&) {
    return ReplyError(*this);
  }
  ServeJSON();
}

}  // namespace selatan::controllers
