// Instalment reads: the contract listing and the instalment listing side by side, written as the rows arrive;
// a failed query replies without running the other.
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/ormer.hpp"
#include "transaksi_detail/handlers.hpp"
#include "transaksi_detail/listing.hpp"

namespace selatan::transaksi_detail {
namespace {

// The contract listing, then the instalment listing, with the same arguments.
web::Reply listings(orm::Database& db, const api::Replies& replies, std::string_view contracts,
                    std::string_view instalments, const std::vector<orm::Value>& args) {
  orm::Ormer ormer(db);
  return replies.lists<Listing>(
      [&](auto&& emit) { return ormer.each_raw<transaksi::ContractWithKonsumen>(contracts, args, emit); },
      [&](auto&& emit) { return ormer.each_raw<Transaksi_details>(instalments, args, emit); });
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::all() const {
  co_return listings(db_, replies_, transaksi::listing_sql, listing_sql, {});
}

boost::asio::awaitable<web::Reply> Handlers::of_konsumen(api::PathId konsumen) const {
  const std::string contracts = std::string(transaksi::listing_sql) + std::string(transaksi::of_konsumen_sql);
  const std::string instalments = std::string(listing_sql) + std::string(of_konsumen_sql);
  co_return listings(db_, replies_, contracts, instalments, {konsumen.value});
}

}  // namespace selatan::transaksi_detail
