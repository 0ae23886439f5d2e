// The instalment listing: contracts with their consumers beside the instalments.
#pragma once

#include <vector>

#include "models/Transaksi_details.hpp"
#include "structs/GetAllTransaksi.hpp"

namespace selatan::structs {

struct GetTransaksiDetails {
  std::vector<GetAllTransaksi> Transaksis;
  std::vector<models::Transaksi_details> Transaksi_details;

  static constexpr auto fields() {
    return std::tuple{record::list("Transaksis", &GetTransaksiDetails::Transaksis),
                      record::list("Transaksi_details", &GetTransaksiDetails::Transaksi_details)};
  }
};

}  // namespace selatan::structs
