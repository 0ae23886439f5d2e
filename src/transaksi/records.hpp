// Credit contracts: the persistent record Transaksis and its field group Transaksi.
// The mark `required` is the rule the request checks of the writes test on a field; `lookup` marks a field that
// lookups go by, which "orm indexes" gives an index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/record/describe.hpp"

namespace selatan::transaksi {

struct Transaksi {
  int64_t Id_konsumen = 0;
  std::string No_kontrak;
  int64_t Otr = 0;
  int64_t Admin_fee = 0;
  int64_t Jml_cicilan = 0;
  int64_t Jml_bunga = 0;
  std::string Nama_aset;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id_konsumen", &Transaksi::Id_konsumen, "required;lookup"),
                      field("No_kontrak", &Transaksi::No_kontrak, "required"),
                      field("Otr", &Transaksi::Otr, "required"),
                      field("Admin_fee", &Transaksi::Admin_fee, "required"),
                      field("Jml_cicilan", &Transaksi::Jml_cicilan, "required"),
                      field("Jml_bunga", &Transaksi::Jml_bunga, "required"),
                      field("Nama_aset", &Transaksi::Nama_aset, "required")};
  }
};

struct Transaksis {
  int64_t Id = 0;
  transaksi::Transaksi Transaksi;
  Time Created_date;
  Time Updated_date;

  static constexpr std::string_view TableName() { return "transaksis"; }
  static constexpr std::string_view Name() { return "Transaksis"; }
  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id", &Transaksis::Id, "auto;pk;index"),
                      record::group("Transaksi", &Transaksis::Transaksi),
                      field("Created_date", &Transaksis::Created_date, "auto_now_add;type(datetime)"),
                      field("Updated_date", &Transaksis::Updated_date, "auto_now;type(datetime)")};
  }
};

}  // namespace selatan::transaksi
