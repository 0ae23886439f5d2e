// Idempotency keys: a write sent with an Idempotency-Key header lands once, however often it is sent. The key is
// kept in the table "idempotency_keys", described once here, in the same statement as the write it names
// (record_writes.hpp), so a committed write always has its key and a write that did not happen never has one:
//   at           when it was kept (the service's clock)
//   actor        whose key it is (web::Context::actor): the same key under two actors is two keys
//   key          the header's value
//   fingerprint  the SHA-256 (hex) of the request's method, path and body bytes
//   status, body the reply the write gave
// A unique index on (key, actor) lets one write of a key commit: a statement with a kept key fails on it, one with
// a key being kept waits for the first's transaction and fails once it commits (or carries on when it rolled back);
// the failed request then replays the kept reply.
// Keys older than IDEMPOTENCY_RETENTION hours are removed in small batches by whichever instance gets to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/refusal.hpp"
#include "api/replies.hpp"
#include "platform/orm/connection.hpp"
#include "platform/pg/records.hpp"
#include "platform/record/describe.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

struct IdempotencyKeys {
  int64_t Id = 0;
  Time At;
  std::string Actor;
  std::string Key;
  std::string Fingerprint;
  int64_t Status = 0;
  std::string Body;

  static constexpr std::string_view TableName() { return "idempotency_keys"; }
  static constexpr std::string_view Name() { return "IdempotencyKeys"; }
  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("Id", &IdempotencyKeys::Id, "auto;pk"),
                      field("At", &IdempotencyKeys::At, "auto_now_add;type(datetime)"),
                      field("Actor", &IdempotencyKeys::Actor),
                      field("Key", &IdempotencyKeys::Key),
                      field("Fingerprint", &IdempotencyKeys::Fingerprint),
                      field("Status", &IdempotencyKeys::Status),
                      field("Body", &IdempotencyKeys::Body)};
  }
};

// The request header, the reply header of a replay, and the texts of the replies about keys.
inline constexpr std::string_view idempotency_header = "Idempotency-Key";
inline constexpr std::string_view replayed_header = "Idempotent-Replayed";
inline constexpr std::string_view malformed_key_text = "Idempotency-Key must be 1 to 255 visible ASCII characters";
inline constexpr std::string_view other_request_text = "Idempotency-Key belongs to another request";
inline constexpr std::string_view key_in_use_text = "Idempotency-Key is in use by another request";
inline constexpr std::size_t longest_key = 255;

// A key of 1 to 255 visible ASCII characters (0x21 to 0x7E).
bool usable_key(std::string_view key);
// The SHA-256 of "<method> <path>\n<body>", in lower-case hex.
std::string request_fingerprint(std::string_view method, std::string_view path, std::string_view body);

// A request part: the request's Idempotency-Key with its actor and its request's fingerprint, or none when the
// header is absent. Refuses (400) a key that is not usable, or more than one.
struct IdempotencyKey {
  std::optional<IdempotencyKeys> asked;  // every column but the time, the status and the body

  static Read<IdempotencyKey> read(const web::Context& ctx);

  bool given() const { return asked.has_value(); }
  // The row to keep with the write that gives this reply.
  IdempotencyKeys kept(const web::Reply& reply) const;
  // The reply owed to the request when its key is kept: the kept reply replayed for the same request, 422 for
  // another, "Error"/500 when the key cannot be read; none when the key is not kept.
  boost::asio::awaitable<std::optional<web::Reply>> earlier_reply(const pg::Records& records,
                                                                  const Replies& replies) const;
  // Whether a write's failure is its key's, kept by another request's write in the meantime.
  static bool taken(std::string_view failure);
};

// Makes the table and its indexes when they are missing (asking first, so that nothing is printed start after
// start), under the schema lock (platform/orm/schema_lock.hpp): of instances starting at the same moment, one
// makes them.
Result<void> make_idempotency_table(orm::Connection& c);

// Removes the keys kept longer than `retention`, a batch of at most 1000 rows at a time (each its own short
// transaction, rows another instance is removing skipped); gives how many it removed.
Result<int64_t> remove_expired_keys(orm::Connection& c, std::chrono::hours retention);

}  // namespace selatan::api
