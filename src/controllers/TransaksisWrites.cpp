// Contract writes: the body is checked, then decoded, and only its Transaksi fields reach the database.
#include <string>

#include "controllers/RecordWrites.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/checks.hpp"
#include "models/Transaksi.hpp"
#include "platform/json/decode.hpp"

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

void TransaksisController::CreateTransaksis() { CreateRecord(*this, AllTransaksisCheck, contract_from); }

void TransaksisController::UpdateTransaksis() { UpdateRecord(*this, AllTransaksisCheck, contract_from); }

}  // namespace selatan::controllers
