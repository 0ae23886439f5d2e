// The handlers of the instalment routes: contracts with their consumers beside the instalments (all, or those of
// one consumer), and the creation and update of one instalment. A read replies with one object holding both lists
// only when both hold rows, null otherwise; a write's body passed its check before it runs.
#pragma once

#include "api/audit_events.hpp"
#include "api/checked_body.hpp"
#include "api/id.hpp"
#include "api/idempotency_keys.hpp"
#include "api/page.hpp"
#include "api/replies.hpp"
#include "platform/pg/records.hpp"
#include "platform/web/handler.hpp"
#include "transaksi_detail/checks.hpp"

namespace selatan::transaksi_detail {

using Write = api::CheckedBody<Transaksi_details>;

class Handlers {
 public:
  Handlers(pg::Records records, api::Replies replies) : records_(records), replies_(replies) {}

  // Every listed contract and every instalment whose contract exists; or the page asked for (?limit, ?after): at
  // most limit listed contracts, by id, and the instalments of the contracts in its id range.
  boost::asio::awaitable<web::Reply> all(api::Page page) const;
  // That consumer's contracts and the instalments of its contracts, the same way.
  boost::asio::awaitable<web::Reply> of_konsumen(api::PathId konsumen, api::Page page) const;
  // A new instalment from the body's Transaksi_detail fields.
  boost::asio::awaitable<web::Reply> create(api::IdempotencyKey key, Write body, api::Trail trail) const;
  // Replaces the Transaksi_detail fields of the instalment of that id.
  boost::asio::awaitable<web::Reply> update(api::PathId id, api::IdempotencyKey key, Write body,
                                            api::Trail trail) const;

 private:
  // Both listings with the condition `where` (none, or the consumer's with its argument), whole or paged.
  boost::asio::awaitable<web::Reply> listings(std::string_view contracts_where, std::string_view instalments_where,
                                              std::vector<orm::Value> args, api::Page page) const;

  pg::Records records_;
  api::Replies replies_;
};

}  // namespace selatan::transaksi_detail
