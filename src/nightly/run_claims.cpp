// The claims of nightly runs in the database.
#include "nightly/run_claims.hpp"

#include <date/date.h>

#include "platform/orm/connection.hpp"
#include "platform/orm/values.hpp"

namespace selatan::nightly {
namespace {

const std::string exists_statement = std::string("SELECT to_regclass('") + std::string(runs_table) + "') IS NOT NULL";
const std::string create_statement = std::string("CREATE TABLE ") + std::string(runs_table) +
                                     " (job text NOT NULL, scheduled_at timestamptz NOT NULL, instance text NOT NULL,"
                                     " started_at timestamptz NOT NULL DEFAULT now(), ended_at timestamptz,"
                                     " mails_sent integer, mails_failed integer, consumers_read boolean,"
                                     " PRIMARY KEY (job, scheduled_at))";
const std::string claim_statement = std::string("INSERT INTO ") + std::string(runs_table) +
                                    " (job, scheduled_at, instance) VALUES ($1, $2, $3)"
                                    " ON CONFLICT (job, scheduled_at) DO NOTHING RETURNING instance";
const std::string holder_statement =
    std::string("SELECT instance FROM ") + std::string(runs_table) + " WHERE job = $1 AND scheduled_at = $2";
const std::string end_statement = std::string("UPDATE ") + std::string(runs_table) +
                                  " SET ended_at = now(), mails_sent = $3, mails_failed = $4, consumers_read = $5"
                                  " WHERE job = $1 AND scheduled_at = $2";

orm::Params key_of(std::string_view job, std::chrono::sys_seconds activation) {
  return {orm::Param{std::string(job), orm::oid::text},
          orm::Param{date::format("%FT%TZ", activation), orm::oid::timestamptz}};
}

// Makes the table unless it stands (asking first, so that no notice is printed night after night). Two instances
// may make it at the same moment: the one that loses that race (a duplicate type or relation) finds it made on
// its second look.
Result<void> make_table(orm::Connection& c) {
  for (int attempt = 0;; ++attempt) {
    Result<orm::PgResult> exists = c.run(exists_statement);
    if (!exists) return exists.failure();
    if (exists->value(0, 0) == "t") return {};
    Result<orm::PgResult> made = c.run(create_statement);
    if (made) return {};
    if (attempt > 0) return made.failure();
  }
}

}  // namespace

Result<Claim> claim_run(const orm::Database& db, std::string_view job, std::chrono::sys_seconds activation,
                        std::string_view instance) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<Claim> {
    if (Result<void> made = make_table(c); !made) return made.failure();
    orm::Params params = key_of(job, activation);
    params.push_back(orm::Param{std::string(instance), orm::oid::text});
    Result<orm::PgResult> claimed = c.run(claim_statement, params);
    if (!claimed) return claimed.failure();
    if (claimed->rows() == 1) return Claim{true, std::string(instance)};
    Result<orm::PgResult> holder = c.run(holder_statement, key_of(job, activation));
    if (!holder) return holder.failure();
    return Claim{false, holder->rows() == 1 ? std::string(holder->value(0, 0)) : std::string()};
  });
}

Result<void> record_run_end(const orm::Database& db, std::string_view job, std::chrono::sys_seconds activation,
                            const RunTally& tally) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<void> {
    orm::Params params = key_of(job, activation);
    params.push_back(orm::Param{std::to_string(tally.sent), orm::oid::int4});
    params.push_back(orm::Param{std::to_string(tally.failed), orm::oid::int4});
    params.push_back(orm::Param{tally.read ? "true" : "false", orm::oid::boolean});
    Result<orm::PgResult> ended = c.run(end_statement, params);
    if (!ended) return ended.failure();
    return {};
  });
}

}  // namespace selatan::nightly
