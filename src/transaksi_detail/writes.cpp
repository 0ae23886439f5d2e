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

boost::asio::awaitable<web::Reply> Handlers::create(Write body) const {
  co_return api::insert_row(db_, instalment_from(body), replies_);
}

boost::asio::awaitable<web::Reply> Handlers::update(api::PathId id, Write body) const {
  co_return api::update_row(db_, instalment_from(body), id, replies_);
}

}  // namespace selatan::transaksi_detail
