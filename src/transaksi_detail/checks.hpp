// The check of an instalment write's body: Id_Transaksi, Bulan, Cicilan, all required; the first failure's key
// and message, or empty text when every rule holds.
#pragma once

#include <string>

#include "transaksi_detail/records.hpp"

namespace selatan::transaksi_detail {

std::string check(const Transaksi_details& body);

}  // namespace selatan::transaksi_detail
