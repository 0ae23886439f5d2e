// Instalment reads: the contract listing and the instalment listing side by side, sent only when both hold rows.
#include <string>
#include <vector>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksiDetailsController.hpp"
#include "controllers/listings.hpp"
#include "controllers/replies.hpp"
#include "controllers/database.hpp"
#include "platform/orm/ormer.hpp"
#include "structs/GetTransaksiDetails.hpp"

namespace selatan::controllers {

namespace {

// Runs the two listings (the instalments whatever number of contracts came back) and replies with both lists,
// or null when either is empty; a failed query replies 500 and "Error" without running the other.
void reply_listings(web::Controller& c, std::string_view contracts, std::string_view instalments,
                    const std::vector<orm::Value>& args) {
  try {
    orm::Ormer o(Db());
    c.ServeJSONLists<structs::GetTransaksiDetails>(
        [&](auto&& emit) { must(o.each_raw<structs::GetAllTransaksi>(contracts, args, emit)); },
        [&](auto&& emit) { must(o.each_raw<models::Transaksi_details>(instalments, args, emit)); });
  } catch (const orm::Error&) {
    ReplyError(c);
  }
}

}  // namespace

void TransaksiDetailsController::GetAllTransaksiDetails() {
  reply_listings(*this, listings::contracts, listings::instalments, {});
}

void TransaksiDetailsController::GetTransaksiDetailsByIdKonsumen() {
  const std::string contracts = std::string(listings::contracts) + std::string(listings::contracts_of_konsumen);
  const std::string instalments =
      std::string(listings::instalments) + std::string(listings::instalments_of_konsumen);
  reply_listings(*this, contracts, instalments, {ParseId(Param(":id"))});
}

}  // namespace selatan::controllers
