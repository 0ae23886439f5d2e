// The request checks: decode, then the rules of each table in order; every rule is tested, the first failure
// is the result.
#include "controllers/checks.hpp"

#include "models/Transaksi.hpp"
#include "models/Transaksi_details.hpp"
#include "platform/json/decode.hpp"
#include "platform/validation/validation.hpp"
#include "structs/GetKonsumen.hpp"

namespace selatan::controllers {

std::string AllKonsumensCheck(std::string_view body) {
  structs::GetKonsumen request;
  json::decode(body, request);
  const models::Konsumen& k = request.Konsumen;
  validation::Validation v;
  v.required(k.Nik, "Nik");
  v.required(k.Full_name, "Full_name");
  v.required(k.Legal_name, "Legal_name");
  v.required(k.Email, "Email");
  v.email(k.Email, "Email");
  v.required(k.Place_birth, "Place_birth");
  v.required(request.Date_birth, "Date_birth");
  v.required(k.Salary, "Salary");
  v.required(k.Foto_ktp, "Foto_ktp");
  v.required(k.Foto_selfie, "Foto_selfie");
  return v.result();
}

std::string AllTransaksisCheck(std::string_view body) {
  models::Transaksis request;
  json::decode(body, request);
  const models::Transaksi& t = request.Transaksi;
  validation::Validation v;
  v.required(t.Id_konsumen, "Id_konsumen");
  v.required(t.No_kontrak, "No_kontrak");
  v.required(t.Otr, "Otr");
  v.required(t.Admin_fee, "Admin_fee");
  v.required(t.Jml_cicilan, "Jml_cicilan");
  v.required(t.Jml_bunga, "Jml_bunga");
  v.required(t.Nama_aset, "Nama_aset");
  return v.result();
}

std::string AllTransaksiDetailsCheck(std::string_view body) {
  models::Transaksi_details request;
  json::decode(body, request);
  const models::Transaksi_detail& d = request.Transaksi_detail;
  validation::Validation v;
  v.required(d.Id_Transaksi, "Id_Transaksi");
  v.required(d.Bulan, "Bulan");
  v.required(d.Cicilan, "Cicilan");
  return v.result();
}

}  // namespace selatan::controllers
