// Instalment writes: the body is checked, then decoded, and only its Transaksi_detail fields reach the database.
#include <string>

#include "controllers/RecordWrites.hpp"
#include "controllers/TransaksiDetailsController.hpp"
#include "controllers/checks.hpp"
#include "models/Transaksi_details.hpp"
#include "platform/json/decode.hpp"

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
  CreateRecord(*this, AllTransaksiDetailsCheck, instalment_from);
}

void TransaksiDetailsController::UpdateTransaksiDetails() {
  UpdateRecord(*this, AllTransaksiDetailsCheck, instalment_from);
}

}  // namespace selatan::controllers
