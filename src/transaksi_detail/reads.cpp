// Instalment reads: the contract listing and the instalment listing side by side, written as the rows arrive;
// a failed query replies without running the other. A long reply goes out as it is made once the instalments are
// known to be there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/page_range.hpp"
#include "transaksi_detail/handlers.hpp"
#include "transaksi_detail/listing.hpp"

namespace selatan::transaksi_detail {
namespace {

// One row when the listing it wraps has any.
struct Found {
  int64_t N = 0;
  static constexpr auto fields() { return std::tuple{record::field("N", &Found::N)}; }
};

// One of the two listings: its rows, and whether it has any (asked before a long reply goes out, since the reply
// is null when either list is empty). It holds what it reads: it may outlive the handler's call.
template <record::Described Row>
struct ListingSource {
  const pg::Records* records;
  std::string sql;
  std::vector<orm::Value> args;

  template <class Emit>
  boost::asio::awaitable<Result<void>> operator()(Emit& emit) const {
    return records->each_raw<Row>(sql, args, emit);
  }
  boost::asio::awaitable<Result<bool>> exists() const {
    bool found = false;
    const std::string probe = "SELECT 1 AS n FROM (" + sql + ") AS listed LIMIT 1";
    auto note = [&found](const Found&) { found = true; };
    Result<void> asked = co_await records->each_raw<Found>(probe, args, note);
    if (!asked) co_return asked.failure();
    co_return found;
  }
};

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::listings(std::string_view contracts_where,
                                                      std::string_view instalments_where,
                                                      std::vector<orm::Value> args, api::Page page) const {
  using Contracts = ListingSource<transaksi::ContractWithKonsumen>;
  using Instalments = ListingSource<Transaksi_details>;
  if (!page.asked()) {
    Contracts contracts{&records_, std::string(transaksi::listing_sql) + std::string(contracts_where), args};
    Instalments instalments{&records_, std::string(listing_sql) + std::string(instalments_where), args};
    web::Headers none;
    co_return co_await replies_.lists<Listing>(std::move(none), std::move(contracts), std::move(instalments));
  }
  std::string keys = transaksi::with_condition(transaksi::keys_sql, contracts_where, transaksi::keys_above_condition);
  Result<api::KeyRange> range = co_await api::page_range(records_, page, std::move(keys), args);
  if (!range) co_return replies_.failed(web::FailureKind::database, range.error());
  args.emplace_back(range->after);
  args.emplace_back(range->last());
  Contracts contracts{&records_,
                      transaksi::with_condition(transaksi::listing_sql, contracts_where,
                                                transaksi::key_range_condition),
                      args};
  Instalments instalments{&records_, transaksi::with_condition(listing_sql, instalments_where, key_range_condition),
                          args};
  web::Headers link = api::page_headers(page, *range);
  co_return co_await replies_.lists<Listing>(std::move(link), std::move(contracts), std::move(instalments));
}

boost::asio::awaitable<web::Reply> Handlers::all(api::Page page) const {
  std::vector<orm::Value> none;
  co_return co_await listings("", "", std::move(none), std::move(page));
}

boost::asio::awaitable<web::Reply> Handlers::of_konsumen(api::PathId konsumen, api::Page page) const {
  std::vector<orm::Value> args;
  args.emplace_back(konsumen.value);
  co_return co_await listings(transaksi::of_konsumen_sql, of_konsumen_sql, std::move(args), std::move(page));
}

}  // namespace selatan::transaksi_detail
