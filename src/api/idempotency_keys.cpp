// The idempotency keys: the request part that reads the header, the replay of a kept reply, the table and the
// removal of old keys.
#include "api/idempotency_keys.hpp"


#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>

#include "platform/orm/record_statements.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/schema_lock.hpp"
#include "platform/text/ascii_case.hpp"
#include "platform/text/hex.hpp"

namespace selatan::api {
namespace {

// The unique index whose conflict tells that another write kept the key, and the index the removal reads.
constexpr std::string_view unique_index = "idempotency_keys_key_actor";
constexpr std::string_view age_index = "idempotency_keys_at";
// Serves both as the LIMIT of the removal statement and as the test for its last batch in
// remove_expired_keys; the loop ends properly only while the two are the same number.
constexpr int removal_batch = 1000;

}  // namespace

bool usable_key(std::string_view key) {
  if (key.empty() || key.size() > longest_key) return false;
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
  // below 0x21, as positive ones they lie above 0x7e.
  for (char c : key)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The blank and the newline are hashed too, so that text moved from the path to the body changes
// the input. The parts are fed one after another, which spares joining them with a possibly long
// body.
std::string request_fingerprint(std::string_view method, std::string_view path, std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string_view parts[] = {method, " ", path, "\n", body};
  // From here `hashed` carries the first failure through: once it is false, no later digest call
  // runs, so a null context is never used.
  bool hashed = sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view part : parts) hashed = hashed && EVP_DigestUpdate(sha.get(), part.data(), part.size()) == 1;
  hashed = hashed && EVP_DigestFinal_ex(sha.get(), digest.data(), &length) == 1;
  // Without a hash (OpenSSL out of memory) the fingerprint is one of its own that no request matches: a retry of
  // the request is then refused (422) rather than taken for another.
  if (!hashed) return "unhashed:" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
  std::string hex;
  hex.reserve(2 * length);
  // Two digits per byte, high half first: 0xa7 gives "a7", and the 32 bytes of a SHA-256 give 64
  // characters.
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char b = digest[i];
    hex += text::lower_hex_digits[b >> 4];
    hex += text::lower_hex_digits[b & 0xf];
  }
  return hex;
}

// Needs the body still in the request: CheckedBody::read moves it out, so this part has to be read
// before that one, or the fingerprint would not cover the bytes sent.
Read<IdempotencyKey> IdempotencyKey::read(const web::Context& ctx) {
  IdempotencyKey part;
  const web::Headers& headers = ctx.request.headers;
  if (!headers.contains(idempotency_header)) return part;
  // Counted by hand over all fields, names compared without regard to case, because the single
  // value taken below cannot tell that the header came twice.
  int given = 0;
  for (const web::Field& f : headers.fields())
    if (text::ascii_iequals(f.name, idempotency_header)) ++given;
  const std::string_view key = headers.get(idempotency_header);
  if (given != 1 || !usable_key(key)) return Refusal{Refusal::unusable_input, std::string(malformed_key_text)};
  // Filled only after the checks, so given() is true just for a usable key.
  IdempotencyKeys& k = part.asked.emplace();
  k.Actor = ctx.actor;
  k.Key = std::string(key);
  k.Fingerprint = request_fingerprint(ctx.request.method, ctx.request.path, ctx.request.body);
  return part;
}

// Call only when given(): `asked` is dereferenced unchecked, here and in earlier_reply. Of the
// reply, only the status and the body go into the row; a replay sets its content type itself.
IdempotencyKeys IdempotencyKey::kept(const web::Reply& reply) const {
  IdempotencyKeys k = *asked;
  k.Status = reply.status;
  k.Body = reply.body;
  return k;
}

boost::asio::awaitable<std::optional<web::Reply>> IdempotencyKey::earlier_reply(const pg::Records& records,
                                                                                const Replies& replies) const {
  std::optional<IdempotencyKeys> found;
  const std::string& actor = asked->Actor;
  // The key's rows under every actor: few, read by the unique index's first column.
  Result<void> read = co_await records.each_filtered<IdempotencyKeys>(
      "Key", asked->Key, [&found, &actor](const IdempotencyKeys& k) {
        // The unique index covers key and actor together, so at most one row passes this test.
        if (k.Actor == actor) found = k;
      });
  if (!read) co_return replies.failed(web::FailureKind::database, read.error());
  if (!found) co_return std::nullopt;
  if (found->Fingerprint != asked->Fingerprint) co_return replies.unprocessable(other_request_text);
  web::Reply replay = web::typed_reply(static_cast<int>(found->Status), std::move(found->Body),
                                       web::json_content_type);
  replay.headers.set(replayed_header, "true");
  co_return replay;
}

// Both marks are needed: 23505 is PostgreSQL's code for any unique violation, and the quoted index
// name tells this table's key from a unique column of the record being written.
bool IdempotencyKey::taken(std::string_view failure) {
  return failure.find("(SQLSTATE 23505)") != std::string_view::npos &&
         failure.find("\"" + std::string(unique_index) + "\"") != std::string_view::npos;
}

Result<void> make_idempotency_table(orm::Connection& c) {
  const orm::ModelInfo& m = orm::info<IdempotencyKeys>();
  const std::string table = orm::quoted(m.table);
  // to_regclass gives NULL for a missing name instead of failing. Asking for the indexes covers
  // the table as well, since they cannot exist without it.
  const std::string standing = "SELECT to_regclass('" + orm::quoted(std::string(unique_index)) +
                               "') IS NOT NULL AND to_regclass('" + orm::quoted(std::string(age_index)) +
                               "') IS NOT NULL";
  const std::string indexes[] = {
      "CREATE UNIQUE INDEX IF NOT EXISTS " + orm::quoted(std::string(unique_index)) + " ON " + table +
          " (\"key\", \"actor\")",
      "CREATE INDEX IF NOT EXISTS " + orm::quoted(std::string(age_index)) + " ON " + table + " (\"at\")"};
  Result<orm::PgResult> asked = c.run(standing);
  if (!asked) return asked.failure();
  if (asked->value(0, 0) == "t") return {};
  // Under the schema lock, the first process to take it makes the table and its indexes; the others find them.
  return orm::with_schema_lock(c, [&](orm::SchemaLock& lock) -> Result<void> {
    // Asked again because another process may have made everything between the first question and
    // the taking of the lock.
    Result<orm::PgResult> found = lock.connection().run(standing);
    if (!found) return found.failure();
    if (found->value(0, 0) == "t") return {};
    const std::string waits_for = "table `" + m.table + "`";
    const std::string exists = "SELECT to_regclass('" + table + "') IS NOT NULL";
    Result<orm::PgResult> there = lock.connection().run(exists);
    if (!there) return there.failure();
    // If the table stands but an index is missing, the successful answer of `there` becomes the
    // starting value of `made`, so the loop below goes on to the indexes.
    Result<orm::PgResult> made = there->value(0, 0) == "t" ? std::move(there) : lock.run(orm::create_table_statement(m), waits_for);
    for (const std::string& index : indexes)
      if (made) made = lock.run(index, waits_for);
    if (!made) return made.failure();
    return {};
  });
}

// Repeats until a batch comes back short: 2500 old rows go as 1000, 1000 and 500, while exactly
// 2000 take a third, empty batch. A failing batch returns its error without the count of those
// before it.
Result<int64_t> remove_expired_keys(orm::Connection& c, std::chrono::hours retention) {
  const std::string table = orm::quoted(orm::info<IdempotencyKeys>().table);
  // PostgreSQL's DELETE has no LIMIT, so a subquery picks the batch by ctid. Rows locked elsewhere
  // are skipped, so a short batch may leave some old rows for a later call.
  const std::string removal = "WITH d AS (DELETE FROM " + table + " WHERE ctid IN (SELECT ctid FROM " + table +
                              " WHERE \"at\" < now() - make_interval(hours => $1::integer) LIMIT " +
                              std::to_string(removal_batch) + " FOR UPDATE SKIP LOCKED) RETURNING 1) " +
                              "SELECT count(*) FROM d";
  const orm::Params hours{orm::Param{std::to_string(retention.count())}};
  int64_t removed = 0;
  while (true) {
    Result<orm::PgResult> batch = c.run(removal, hours);
    if (!batch) return batch.failure();
    const int64_t n = orm::first_integer(*batch);
    removed += n;
    if (n < removal_batch) return removed;
  }
}

}  // namespace selatan::api
