// The check of an instalment write's body: Id_Transaksi, Bulan, Cicilan, all required; a failure with the first
// broken rule's key and message.
#pragma once

#include "platform/result/result.hpp"

#include "transaksi_detail/records.hpp"

namespace selatan::transaksi_detail {

Result<void> check(const Transaksi_details& body);

}  // namespace selatan::transaksi_detail
