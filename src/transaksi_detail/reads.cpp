// Instalment reads: the contract listing and the instalment listing side by side, written as the rows arrive;
// a failed query replies without running the other.
#include <string>
#include <string_view>
#include <vector>

#include "transaksi_detail/handlers.hpp"
#include "transaksi_detail/listing.hpp"

namespace selatan::transaksi_detail {
namespace {

// The contract listing, then the instalment listing, with the same arguments.
boost::asio::awaitable<web::Reply> listings(const pg::Records& records, const api::Replies& replies,
                                            std::string contracts, std::string instalments,
                                            std::vector<orm::Value> args) {
  return replies.lists<Listing>(
      [&records, contracts = std::move(contracts), args](auto&& emit) {
        return records.each_raw<transaksi::ContractWithKonsumen>(contracts, args, emit);
      },
      [&records, instalments = std::move(instalments), args](auto&& emit) {
        return records.each_raw<Transaksi_details>(instalments, args, emit);
      });
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::all() const {
  std::string contracts(transaksi::listing_sql), instalments(listing_sql);
  co_return co_await listings(records_, replies_, std::move(contracts), std::move(instalments), {});
}

boost::asio::awaitable<web::Reply> Handlers::of_konsumen(api::PathId konsumen) const {
  std::string contracts = std::string(transaksi::listing_sql) + std::string(transaksi::of_konsumen_sql);
  std::string instalments = std::string(listing_sql) + std::string(of_konsumen_sql);
  std::vector<orm::Value> args;
  args.emplace_back(konsumen.value);
  co_return co_await listings(records_, replies_, std::move(contracts), std::move(instalments), std::move(args));
}

}  // namespace selatan::transaksi_detail
