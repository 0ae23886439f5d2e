// The handlers of the instalment routes: contracts with their consumers beside the instalments (all, or those of
// one consumer), and the creation and update of one instalment. A read replies with one object holding both lists
// only when both hold rows, null otherwise; a write's body passed its check before it runs.
#pragma once

#include "api/checked_body.hpp"
#include "api/id.hpp"
#include "api/replies.hpp"
#include "platform/pg/records.hpp"
#include "platform/web/handler.hpp"
#include "transaksi_detail/checks.hpp"

namespace selatan::transaksi_detail {

using Write = api::CheckedBody<Transaksi_details>;

class Handlers {
 public:
  Handlers(pg::Records records, api::Replies replies) : records_(records), replies_(replies) {}

  // Every listed contract and every instalment whose contract exists.
  boost::asio::awaitable<web::Reply> all() const;
  // That consumer's contracts and the instalments of its contracts.
  boost::asio::awaitable<web::Reply> of_konsumen(api::PathId konsumen) const;
  // A new instalment from the body's Transaksi_detail fields.
  boost::asio::awaitable<web::Reply> create(Write body) const;
  // Replaces the Transaksi_detail fields of the instalment of that id.
  boost::asio::awaitable<web::Reply> update(api::PathId id, Write body) const;

 private:
  pg::Records records_;
  api::Replies replies_;
};

}  // namespace selatan::transaksi_detail
