// The writes of contracts and instalments, which differ only in their record: a new row, or the row of the path's
// id replaced, and the replies that say so. Each write stores its audit event (status 200) in its own statement,
// so a write that did not happen leaves none.
#pragma once

#include <string>
#include <string_view>

#include "api/audit_events.hpp"
#include "api/id.hpp"
#include "api/replies.hpp"
#include "platform/pg/records.hpp"

namespace selatan::api {

// A successful update's reply is updated_text followed by the ":id" path text exactly as it came (two blanks on
// each side of the equals sign).
inline constexpr std::string_view saved_text = "Successfully save data";
inline constexpr std::string_view updated_text = "Successfully update data with id  =  ";
static_assert(updated_text.size() == 37);

// Inserts the row; id and times come from the database and the clock.
template <class R>
boost::asio::awaitable<web::Reply> insert_row(const pg::Records& records, R row, Trail trail,
                                              const Replies& replies) {
  // A value beyond its column, the database out of reach: failed; a write whose fate is unknown: 504.
  AuditEvents event = trail.answered(200);
  Result<int64_t> inserted = co_await records.insert_noted(row, std::move(event));
  if (!inserted) co_return replies.failed(web::FailureKind::database, inserted.failure());
  co_return replies.text(saved_text);
}

// Replaces every field of the row of that id but its creation time; not found when no row has it.
template <class R>
boost::asio::awaitable<web::Reply> update_row(const pg::Records& records, R row, PathId id, Trail trail,
                                              const Replies& replies) {
  row.Id = id.value;
  AuditEvents event = trail.answered(200);
  Result<int64_t> changed = co_await records.update_noted(row, std::move(event));
  if (!changed) co_return replies.failed(web::FailureKind::database, changed.failure());
  if (*changed == 0) co_return replies.not_found();
  co_return replies.text(std::string(updated_text) + id.text);
}

}  // namespace selatan::api
