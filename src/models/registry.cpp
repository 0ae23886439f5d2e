// The record registry's order: consumers, contracts, instalments.
#include "models/registry.hpp"

#include "models/Konsumen.hpp"
#include "models/Transaksi.hpp"
#include "models/Transaksi_details.hpp"
#include "platform/orm/registry.hpp"

namespace selatan::models {

void register_all() {
  orm::register_model<Konsumens>();
  orm::register_model<Transaksis>();
  orm::register_model<Transaksi_details>();
}

}  // namespace selatan::models
