// Contract reads: the listings of contracts with their consumers and the contract by id.
#include <string>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/listings.hpp"
#include "controllers/replies.hpp"
#include "models/Transaksi.hpp"
#include "controllers/database.hpp"
#include "platform/orm/ormer.hpp"
#include "structs/GetAllTransaksi.hpp"

namespace selatan::controllers {

// Rows go to emit one by one as the query yields them. A failed query comes back as a result,
// which must turns into orm::Error, so the failure leaves the list callback and reaches the catch
// below.
void TransaksisController::GetAllTransaksis() {
  try {
    ServeJSONList([](auto&& emit) {
      must(orm::Ormer(Db()).each_raw<structs::GetAllTransaksi>(listings::contracts, {}, emit));
    });
  } catch (const orm::Error&) {
    ReplyError(*this);
  }
}

void TransaksisController::GetTransaksiByIdKons() {
  // The appended condition begins with a blank and its own where, which fits only because the
  // contract listing ends without one. Its single question mark takes the id in the argument list.
  const std::string sql = std::string(listings::contracts) + std::string(listings::contracts_of_konsumen);
  const int64_t id = ParseId(Param(":id"));
  try {
    ServeJSONList([&](auto&& emit) { must(orm::Ormer(Db()).each_raw<structs::GetAllTransaksi>(sql, {id}, emit)); });
  } catch (const orm::Error&) {
    ReplyError(*this);
  }
}

void TransaksisController::GetTransaksisById() {
  const int64_t id = ParseId(Param(":id"));
  try {
    ServeJSONList([&](auto&& emit) {
      // Reads contract records without the join, so the rows carry no consumer columns.
      must(orm::Ormer(Db()).each_filtered<models::Transaksis>("id", id, emit));
    });
  } catch (const orm::Error&) {
    ReplyError(*this);
  }
}

}  // namespace selatan::controllers
