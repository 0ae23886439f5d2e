// The check of a contract write's body: Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga, Nama_aset,
// all required; the first failure's key and message, or empty text when every rule holds.
#pragma once

#include <string>

#include "transaksi/records.hpp"

namespace selatan::transaksi {

std::string check(const Transaksis& body);

}  // namespace selatan::transaksi
