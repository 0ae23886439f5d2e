// Contract reads: the listings of contracts with their consumers and the contract by id, written as the rows
// arrive.
#include <string>

#include "transaksi/handlers.hpp"
#include "transaksi/listing.hpp"

namespace selatan::transaksi {

boost::asio::awaitable<web::Reply> Handlers::all() const {
  co_return co_await replies_.list(
      [&](auto&& emit) { return records_.each_raw<ContractWithKonsumen>(listing_sql, {}, emit); });
}

boost::asio::awaitable<web::Reply> Handlers::of_konsumen(api::PathId konsumen) const {
  const std::string sql = std::string(listing_sql) + std::string(of_konsumen_sql);
  co_return co_await replies_.list(
      [&](auto&& emit) { return records_.each_raw<ContractWithKonsumen>(sql, {konsumen.value}, emit); });
}

boost::asio::awaitable<web::Reply> Handlers::by_id(api::PathId id) const {
  co_return co_await replies_.list(
      [&](auto&& emit) { return records_.each_filtered<Transaksis>("id", id.value, emit); });
}

}  // namespace selatan::transaksi
