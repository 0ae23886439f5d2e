// The writes of contracts and instalments, which differ only in their record: a new row, or the row of the path's
// id replaced, and the replies that say so. Each write stores its audit event (status 200) in its own statement,
// so a write that did not happen leaves none. A write sent with an Idempotency-Key keeps the key and its reply in
// that statement too. A request whose key is kept already fails that statement on the key's unique index, so it
// writes nothing, and then gets the reply its key is owed; the key is read only then, so that a first write costs
// no read more.
#pragma once

#include <string>
#include <string_view>

#include "api/audit_events.hpp"
#include "api/id.hpp"
#include "api/idempotency_keys.hpp"
#include "api/replies.hpp"
#include "platform/pg/records.hpp"

namespace selatan::api {

// A successful update's reply is updated_text followed by the ":id" path text exactly as it came (two blanks on
// each side of the equals sign).
inline constexpr std::string_view saved_text = "Successfully save data";
inline constexpr std::string_view updated_text = "Successfully update data with id  =  ";
static_assert(updated_text.size() == 37);

// The reply of a keyed write whose statement failed: when the key was kept already (by an earlier request, or by
// one still in flight, for which the statement waited and failed once it committed), the reply owed to its key;
// else the failure's (504 when the write's fate is unknown).
inline boost::asio::awaitable<web::Reply> after_failed_keyed_write(const pg::Records& records,
                                                                   const IdempotencyKey& key, Failure failure,
                                                                   const Replies& replies) {
  if (failure.outcome_unknown || !IdempotencyKey::taken(failure.text))
    co_return replies.failed(web::FailureKind::database, failure);
  std::optional<web::Reply> earlier = co_await key.earlier_reply(records, replies);
  if (!earlier) co_return replies.conflict(key_in_use_text);  // removed as soon as kept: left to a later retry
  co_return std::move(*earlier);
}

// Inserts the row; id and times come from the database and the clock.
template <class R>
boost::asio::awaitable<web::Reply> insert_row(const pg::Records& records, R row, Trail trail, IdempotencyKey key,
                                              const Replies& replies) {
  // A value beyond its column, the database out of reach: failed; a write whose fate is unknown: 504.
  AuditEvents event = trail.answered(200);
  if (!key.given()) {
    Result<int64_t> inserted = co_await records.insert_noted(row, std::move(event));
    if (!inserted) co_return replies.failed(web::FailureKind::database, inserted.failure());
    co_return replies.text(saved_text);
  }
  web::Reply saved = replies.text(saved_text);
  IdempotencyKeys kept = key.kept(saved);
  Result<int64_t> inserted = co_await records.insert_noted(row, std::move(event), std::move(kept));
  if (!inserted) {
    web::Reply after = co_await after_failed_keyed_write(records, key, inserted.failure(), replies);
    co_return after;
  }
  co_return saved;
}

// Replaces every field of the row of that id but its creation time; not found when no row has it (and then no key
// is kept).
template <class R>
boost::asio::awaitable<web::Reply> update_row(const pg::Records& records, R row, PathId id, Trail trail,
                                              IdempotencyKey key, const Replies& replies) {
  row.Id = id.value;
  AuditEvents event = trail.answered(200);
  if (!key.given()) {
    Result<int64_t> changed = co_await records.update_noted(row, std::move(event));
    if (!changed) co_return replies.failed(web::FailureKind::database, changed.failure());
    if (*changed == 0) co_return replies.not_found();
    co_return replies.text(std::string(updated_text) + id.text);
  }
  web::Reply updated = replies.text(std::string(updated_text) + id.text);
  IdempotencyKeys kept = key.kept(updated);
  Result<int64_t> changed = co_await records.update_noted(row, std::move(event), std::move(kept));
  if (!changed) {
    web::Reply after = co_await after_failed_keyed_write(records, key, changed.failure(), replies);
    co_return after;
  }
  if (*changed == 0) co_return replies.not_found();
  co_return updated;
}

}  // namespace selatan::api
