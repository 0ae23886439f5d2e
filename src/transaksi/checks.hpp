// The check of a contract write's body: Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga, Nama_aset,
// all required; a failure with the first broken rule's key and message.
#pragma once

#include "platform/result/result.hpp"

#include "transaksi/records.hpp"

namespace selatan::transaksi {

Result<void> check(const Transaksis& body);

}  // namespace selatan::transaksi
