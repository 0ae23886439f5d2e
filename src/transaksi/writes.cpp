// Contract writes: only the body's Transaksi fields reach the database.
#include "api/record_writes.hpp"
#include "transaksi/handlers.hpp"

namespace selatan::transaksi {
namespace {

// The contract the body describes: its Transaksi fields only, with no id and zero times.
Transaksis contract_from(Write body) {
  Transaksis row;
  row.Transaksi = std::move(body.fields.Transaksi);
  return row;
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::create(api::IdempotencyKey key, Write body, api::Trail trail) const {
  Transaksis row = contract_from(std::move(body));
  co_return co_await api::insert_row(records_, std::move(row), std::move(trail), std::move(key), replies_);
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, api::IdempotencyKey key, Write body,
                                                    api::Trail trail) const {
  Transaksis row = contract_from(std::move(body));
  co_return co_await api::update_row(records_, std::move(row), id, std::move(trail), std::move(key), replies_);
}

}  // namespace selatan::transaksi
