// Instalment reads: the contract listing and the instalment listing side by side, sent only when both hold rows.
#include <string>
#include <vector>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksiDetailsController.hpp"
#include "controllers/listings.hpp"
#include "controllers/replies.hpp"
#include "platform/orm/ormer.hpp"
#include "structs/GetTransaksiDetails.hpp"

namespace selatan::controllers {

namespace {

// Runs the two listings (the instalments whatever number of contracts came back) and replies with both lists,
// or null when either is empty; a failed query replies 500 and "Error" without running the other.
void reply_listings(web::Controller& c, std::string_view contracts, std::string_view instalments,
                    const std::vector<orm::Value>& args) {
  structs::GetTransaksiDetails view;
  try {
    view.Transaksis = orm::Ormer("default").raw<structs::GetAllTransaksi>(contracts, args);
    view.Transaksi_details = orm::Ormer("default").raw<models::Transaksi_details>(instalments, args);
  } catch (const orm::Error&) {
    return ReplyError(c);
  }
  if (!view.Transaksis.empty() && !view.Transaksi_details.empty()) c.Data["json"] = web::Json(std::move(view));
  c.ServeJSON();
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
