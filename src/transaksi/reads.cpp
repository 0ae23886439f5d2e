// Contract reads: the listings of contracts with their consumers (whole, or one page) and the contract by id,
// written as the rows arrive. A listing's source may outlive the call (a long listing goes out as it is made), so
// it holds what it reads.
#include <string>

#include "api/page_range.hpp"
#include "api/selected_listing.hpp"
#include "transaksi/handlers.hpp"
#include "transaksi/listing.hpp"

namespace selatan::transaksi {

boost::asio::awaitable<web::Reply> Handlers::listing(std::string_view where, std::vector<orm::Value> args,
                                                     api::Page page) const {
  if (!page.asked()) {
    auto contracts = [this, sql = std::string(listing_sql) + std::string(where), args](auto&& emit) {
      return records_.each_raw<ContractWithKonsumen>(sql, args, emit);
    };
    co_return co_await replies_.list(std::move(contracts));
  }
  std::string keys = with_condition(keys_sql, where, keys_above_condition);
  Result<api::KeyRange> range = co_await api::page_range(records_, page, std::move(keys), args);
  if (!range) co_return replies_.failed(web::FailureKind::database, range.error());
  args.emplace_back(range->after);
  args.emplace_back(range->last());
  auto contracts = [this, sql = with_condition(listing_sql, where, key_range_condition), args](auto&& emit) {
    return records_.each_raw<ContractWithKonsumen>(sql, args, emit);
  };
  web::Headers link = api::page_headers(page, *range);
  co_return co_await replies_.list(std::move(contracts), std::move(link));
}

boost::asio::awaitable<web::Reply> Handlers::all(Listing selected) const {
  if (!selected.selection.plain()) {
    co_return co_await api::selected_listing<ContractWithKonsumen>(records_, replies_, selected.sql(),
                                                                   selected.selection, std::string(listing_sql),
                                                                   std::string(listing_from));
  }
  std::vector<orm::Value> none;
  co_return co_await listing("", std::move(none), std::move(selected.selection.page));
}

boost::asio::awaitable<web::Reply> Handlers::of_konsumen(api::PathId konsumen, api::Page page) const {
  std::vector<orm::Value> args;
  args.emplace_back(konsumen.value);
  co_return co_await listing(of_konsumen_sql, std::move(args), std::move(page));
}

boost::asio::awaitable<web::Reply> Handlers::by_id(api::PathId id) const {
  co_return co_await replies_.list(
      [this, id = id.value](auto&& emit) { return records_.each_filtered<Transaksis>("id", id, emit); });
}

}  // namespace selatan::transaksi
