// One contract with its consumer, as the contract listings send it.
#pragma once

#include "models/Konsumen.hpp"
#include "models/Transaksi.hpp"

namespace selatan::structs {

struct GetAllTransaksi {
  models::TransaksiWIdTrans Data_transaksi;
  models::KonsumensWIdKons Data_konsumen;

  static constexpr auto fields() {
    return std::tuple{record::nested("Data_transaksi", &GetAllTransaksi::Data_transaksi),
                      record::nested("Data_konsumen", &GetAllTransaksi::Data_konsumen)};
  }
};

}  // namespace selatan::structs
