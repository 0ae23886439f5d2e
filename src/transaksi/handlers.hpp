// The handlers of the contract routes: the listings of contracts with their consumers (all, or those of one
// consumer), a contract by its id, and the creation and update of a contract. Reads reply with a JSON array, or
// null when there is no row; a write's body passed its check before it runs.
#pragma once

#include "api/audit_events.hpp"
#include "api/checked_body.hpp"
#include "api/id.hpp"
#include "api/idempotency_keys.hpp"
#include "api/page.hpp"
#include "api/replies.hpp"
#include "api/selection.hpp"
#include "platform/pg/records.hpp"
#include "platform/web/handler.hpp"
#include "transaksi/checks.hpp"

namespace selatan::transaksi {

using Write = api::CheckedBody<Transaksis>;
// The selection of the contracts' listing (filters and order on the contract's own fields, page, count).
using Listing = api::SelectionOf<Transaksis, true>;

class Handlers {
 public:
  Handlers(pg::Records records, api::Replies replies) : records_(records), replies_(replies) {}

  // Every contract whose consumer exists, paired with that consumer; or the page asked for (?limit, ?after), in
  // the contracts' id order. With filters, an order or a count asked for, the contracts selected
  // (api/selection.hpp).
  boost::asio::awaitable<web::Reply> all(Listing listing) const;
  // The same for the consumer of that id.
  boost::asio::awaitable<web::Reply> of_konsumen(api::PathId konsumen, api::Page page) const;
  // The contract of that id, as a one-element array, whether or not its consumer exists.
  boost::asio::awaitable<web::Reply> by_id(api::PathId id) const;
  // A new contract from the body's Transaksi fields; id and times never come from the body.
  boost::asio::awaitable<web::Reply> create(api::IdempotencyKey key, Write body, api::Trail trail) const;
  // Replaces the Transaksi fields of the contract of that id.
  boost::asio::awaitable<web::Reply> update(api::PathId id, api::IdempotencyKey key, Write body,
                                            api::Trail trail) const;

 private:
  // The listing with its condition `where` (none, or " where konsumens.id = ?" with its argument), whole or paged.
  boost::asio::awaitable<web::Reply> listing(std::string_view where, std::vector<orm::Value> args,
                                             api::Page page) const;

  pg::Records records_;
  api::Replies replies_;
};

}  // namespace selatan::transaksi
