// The request checks of the write actions: each decodes the raw body into a fresh record of its kind, tests the
// rules its fields are marked with ("required", "email") in order and returns the check result, the first
// failure's key and message ("Nik Can not be empty"), or empty text when every rule holds.
#pragma once

#include <string>
#include <string_view>

namespace selatan::controllers {

// Consumer writes (body as a GetKonsumen): Nik, Full_name, Legal_name, Email (required, then an e-mail address),
// Place_birth, Date_birth, Salary, Foto_ktp, Foto_selfie, all required.
std::string AllKonsumensCheck(std::string_view body);

// Contract writes (body as a Transaksis): Id_konsumen, No_kontrak, Otr, Admin_fee, Jml_cicilan, Jml_bunga,
// Nama_aset, all required.
std::string AllTransaksisCheck(std::string_view body);

// Instalment writes (body as a Transaksi_details): Id_Transaksi, Bulan, Cicilan, all required.
std::string AllTransaksiDetailsCheck(std::string_view body);

}  // namespace selatan::controllers
