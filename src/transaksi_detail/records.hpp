// Monthly instalments: the persistent record Transaksi_details and its field group Transaksi_detail.
// The mark `required` is the rule the request checks of the writes test on a field; `lookup` marks a field that
// lookups go by, which "orm indexes" gives an index.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/record/describe.hpp"

namespace selatan::transaksi_detail {

struct Transaksi_detail {
  int64_t Id_Transaksi = 0;
  int64_t Bulan = 0;
  int64_t Cicilan = 0;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id_Transaksi", &Transaksi_detail::Id_Transaksi, "required;lookup"),
                      field("Bulan", &Transaksi_detail::Bulan, "required"),
                      field("Cicilan", &Transaksi_detail::Cicilan, "required")};
  }
};

struct Transaksi_details {
  int64_t Id = 0;
  transaksi_detail::Transaksi_detail Transaksi_detail;
  Time Created_date;
  Time Updated_date;

  static constexpr std::string_view TableName() { return "transaksi_details"; }
  static constexpr std::string_view Name() { return "Transaksi_details"; }
  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id", &Transaksi_details::Id, "auto;pk;index"),
                      record::group("Transaksi_detail", &Transaksi_details::Transaksi_detail),
                      field("Created_date", &Transaksi_details::Created_date, "auto_now_add;type(datetime)"),
                      field("Updated_date", &Transaksi_details::Updated_date, "auto_now;type(datetime)")};
  }
};

}  // namespace selatan::transaksi_detail
