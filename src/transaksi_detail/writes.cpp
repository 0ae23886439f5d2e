// Instalment writes: only the body's Transaksi_detail fields reach the database.
#include "api/record_writes.hpp"
#include "transaksi_detail/handlers.hpp"

namespace selatan::transaksi_detail {
namespace {

// The instalment the body describes: its Transaksi_detail fields only, with no id and zero times.
Transaksi_details instalment_from(const Write& body) {
  Transaksi_details row;
  row.Transaksi_detail = body.fields.Transaksi_detail;
  return row;
}

}  // namespace

boost::asio::awaitable<web::Reply> Handlers::create(api::IdempotencyKey key, Write body, api::Trail trail) const {
  Transaksi_details row = instalment_from(body);
  co_return co_await api::insert_row(records_, std::move(row), std::move(trail), std::move(key), replies_);
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, api::IdempotencyKey key, Write body,
                                                    api::Trail trail) const {
  Transaksi_details row = instalment_from(body);
  co_return co_await api::update_row(records_, std::move(row), id, std::move(trail), std::move(key), replies_);
}

}  // namespace selatan::transaksi_detail
