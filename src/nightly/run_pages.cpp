// The pages of the nightly runs in the database.
#include "nightly/run_pages.hpp"

#include "nightly/run_claims.hpp"
#include "platform/orm/record_statements.hpp"
#include "platform/orm/transaction.hpp"
#include "platform/orm/values.hpp"

namespace selatan::nightly {
namespace {

// Takes a run's pages from their cutting to their end. A page is claimed by writing this process's
// token on it, moves on as mails are recorded, and is then parked until a retry is due, released,
// or ended. Writes to a claimed page match only while it is open and bears our token, so an
// instance that has lost it gets no row back and overwrites nothing. The last page's end also
// closes the run's row and deletes the run's pages and retries.
const std::string runs = std::string(runs_table);
const std::string pages = std::string(pages_table);
const std::string retries = std::string(retries_table);
const std::string this_run = " WHERE job = $1 AND scheduled_at = $2";

// Cuts by row number, not by id, so gaps in the ids do not make pages uneven. The integer division
// numbers them from 0: with 100 consumers per page, rows 1 to 100 give page 0 and row 101 gives
// page 1. Names cannot be parameters, hence the quoted table and key. The outer sum is the run's
// total, 0 for an empty table.
std::string make_pages_statement(const orm::ModelInfo& m) {
  const std::string key = "T0." + orm::quoted(m.key);
  return "WITH made AS (INSERT INTO " + pages +
         " (job, scheduled_at, page, first_id, last_id, consumers) SELECT $1, $2, page, min(key), max(key), count(*)"
         " FROM (SELECT " + key + " AS key, ((row_number() OVER (ORDER BY " + key + ") - 1) / " +
         std::to_string(consumers_per_page) + ")::integer AS page FROM " + orm::quoted(m.table) +
         " T0) cut GROUP BY page RETURNING consumers) SELECT coalesce(sum(consumers), 0) FROM made";
}

// The page is chosen and locked first, once (skipping pages that other claims have locked), then taken; the
// holder it had is read from the chosen row, before the update. An instance that does not share pages takes one
// only while it holds the run.
const std::string claim_statement =
    "WITH chosen AS MATERIALIZED (SELECT page, instance, holder_token FROM " + pages + this_run +
    " AND ended_at IS NULL AND (retry_at IS NULL OR retry_at <= now())"
    " AND (holder_token IS NULL OR holder_token <> $4 AND (heartbeat_at < now() - $5::interval"
    " OR instance = $3 AND heartbeat_at < now() - $7::interval)) AND ($6 OR EXISTS (SELECT 1 FROM " + runs +
    this_run + " AND holder_token = $4))"
    " ORDER BY page LIMIT 1 FOR UPDATE SKIP LOCKED)"
    " UPDATE " + pages + " p SET instance = $3, holder_token = $4, heartbeat_at = now() FROM chosen"
    " WHERE p.job = $1 AND p.scheduled_at = $2 AND p.page = chosen.page RETURNING p.page,"
    " coalesce(p.done_through, p.first_id - 1), p.last_id,"
    " CASE WHEN chosen.holder_token IS NOT NULL THEN chosen.instance END, p.first_id, p.consumers";

// $3 page, $4 done through, $5 walked, $6 sent, $7 failed, $8 holder's token.
const std::string progress_set =
    "UPDATE " + pages +
    " SET done_through = $4, consumers_done = consumers_done + $5, mails_sent = mails_sent + $6,"
    " mails_failed = mails_failed + $7, heartbeat_at = now()";
const std::string progress_of_ours = this_run + " AND page = $3 AND holder_token = $8 AND ended_at IS NULL RETURNING 1";
// done_through is set outright, while the counts are added to what is stored, so a call must bring
// only what came since the last one: 40 consumers done and $5 = 1 give 41.
const std::string progress_statement = progress_set + progress_of_ours;
const std::string last_progress_statement = progress_set + ", ended_at = now()" + progress_of_ours;

const std::string lock_run_statement = "SELECT 1 FROM " + runs + this_run + " FOR UPDATE";
// The counts are summed afresh from the pages, and the run ends when none is open. A run that has
// already ended matches no row and keeps its counts.
const std::string run_counts_statement =
    "UPDATE " + runs +
    " r SET consumers_done = s.done, mails_sent = s.sent, mails_failed = s.failed,"
    " ended_at = CASE WHEN s.open = 0 THEN now() END FROM (SELECT coalesce(sum(consumers_done), 0) AS done,"
    " coalesce(sum(mails_sent), 0) AS sent, coalesce(sum(mails_failed), 0) AS failed,"
    " count(*) FILTER (WHERE ended_at IS NULL) AS open FROM " + pages + this_run +
    ") s WHERE r.job = $1 AND r.scheduled_at = $2 AND r.ended_at IS NULL RETURNING r.ended_at IS NOT NULL";
const std::string drop_pages_statement = "DELETE FROM " + pages + this_run;
const std::string drop_retries_statement = "DELETE FROM " + retries + this_run;

// A mail to be tried again: the page's progress as above ($1-$8), and the mail's row: $9 consumer, $10 its tries
// so far, $11 how long it waits.
const std::string retry_later_statement =
    "WITH p AS (" + progress_set + this_run + " AND page = $3 AND holder_token = $8 AND ended_at IS NULL RETURNING 1)"
    " INSERT INTO " + retries + " (job, scheduled_at, page, consumer_id, tries, due_at)"
    " SELECT $1, $2, $3, $9, $10, now() + $11::interval FROM p"
    " ON CONFLICT (job, scheduled_at, consumer_id) DO UPDATE SET tries = EXCLUDED.tries, due_at = EXCLUDED.due_at"
    " RETURNING 1";
// The token is $4 here, but $8 in the progress statements: a statement built on this must number
// its parameters to suit.
const std::string held_page = this_run + " AND page = $3 AND holder_token = $4 AND ended_at IS NULL";
// $5 consumer; its final outcome: $6 sent, $7 failed.
const std::string retry_settled_statement =
    "WITH p AS (UPDATE " + pages + " SET mails_sent = mails_sent + $6, mails_failed = mails_failed + $7,"
    " heartbeat_at = now()" + held_page + " RETURNING 1) DELETE FROM " + retries +
    " r USING p WHERE r.job = $1 AND r.scheduled_at = $2 AND r.consumer_id = $5 RETURNING 1";
const std::string due_statement = "SELECT consumer_id, tries, due_at <= now() FROM " + retries + this_run +
                                  " AND page = $3 ORDER BY consumer_id";
// The earliest due time becomes the page's retry_at, before which no claim takes it; without a
// waiting retry it is NULL and the page is free at once. The heartbeat can stay, since a claim
// does not look at it on a page without a token.
const std::string park_statement =
    "UPDATE " + pages + " SET holder_token = NULL, retry_at = (SELECT min(due_at) FROM " + retries + this_run +
    " AND page = $3)" + held_page + " RETURNING 1";

// done_through and the counts stay, so the next claim goes on where this process stopped.
const std::string release_statement =
    "UPDATE " + pages + " SET holder_token = NULL" + this_run + " AND holder_token = $3 AND ended_at IS NULL";

orm::Param number(std::int64_t v) { return orm::Param{std::to_string(v), orm::oid::int8}; }

// The order is that of $3 to $8 in progress_set; record_retry() appends $9 to $11 behind them.
orm::Params progress_params(const RunKey& run, const Participant& self, int page, const PageProgress& p) {
  return key_params(run, {orm::Param{std::to_string(page), orm::oid::int4}, number(p.done_through), number(p.walked),
                          number(p.sent), number(p.failed), orm::Param{self.token, orm::oid::text}});
}

}  // namespace

// Runs on the caller's connection, so that the pages belong to the transaction of the claim.
Result<std::int64_t> make_pages(orm::Connection& c, const RunKey& run, const orm::ModelInfo& consumers) {
  Result<orm::PgResult> made = c.run(make_pages_statement(consumers), key_params(run));
  if (!made) return made.failure();
  return stored_number(made->value(0, 0));
}

// Nothing comes back when no page is free at this moment: the open ones may be held, parked, or
// locked by another claim. An empty answer therefore does not mean that the run has ended.
Result<std::optional<PageClaim>> claim_page(const orm::Database& db, const RunKey& run, const Participant& self,
                                            std::chrono::milliseconds lease, std::chrono::milliseconds stillness,
                                            bool shared) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<std::optional<PageClaim>> {
    Result<orm::PgResult> claimed =
        c.run(claim_statement, key_params(run, {orm::Param{self.instance, orm::oid::text},
                                                orm::Param{self.token, orm::oid::text}, lease_param(lease),
                                                orm::Param{shared ? "true" : "false", orm::oid::boolean},
                                                lease_param(stillness)}));
    if (!claimed) return claimed.failure();
    if (claimed->rows() == 0) return std::optional<PageClaim>();
    // resumes_after is the id before the first one to mail: an untouched page of ids 201 to 300
    // gives 200, one done through 250 gives 250.
    PageClaim page{.page = static_cast<int>(stored_number(claimed->value(0, 0))),
                   .resumes_after = stored_number(claimed->value(0, 1)),
                   .last_id = stored_number(claimed->value(0, 2)),
                   .first_id = stored_number(claimed->value(0, 4)),
                   .consumers = stored_number(claimed->value(0, 5))};
    // Set only when the page still bore another's token, so a page that was parked or released
    // does not count as taken over.
    if (!claimed->is_null(0, 3)) page.former = std::string(claimed->value(0, 3));
    return std::optional<PageClaim>(std::move(page));
  });
}

// Touches the page's row alone, so instances recording mails on different pages do not wait for
// each other at the run's row.
Result<bool> record_progress(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                             const PageProgress& progress) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<bool> {
    Result<orm::PgResult> recorded = c.run(progress_statement, progress_params(run, self, page, progress));
    if (!recorded) return recorded.failure();
    return recorded->rows() == 1;
  });
}

Result<PageEnd> end_page(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                         const PageProgress& progress) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<PageEnd> {
    return orm::in_transaction(c, [&](orm::Connection& c) -> Result<PageEnd> {
      // Ends of pages take turns at this lock. Without it, two instances ending the last two pages
      // at once could each count the other's page as still open, and neither would end the run.
      if (Result<orm::PgResult> locked = c.run(lock_run_statement, key_params(run)); !locked) return locked.failure();
      Result<orm::PgResult> ended = c.run(last_progress_statement, progress_params(run, self, page, progress));
      if (!ended) return ended.failure();
      if (ended->rows() == 0) return PageEnd{.ours = false};
      Result<orm::PgResult> counted = c.run(run_counts_statement, key_params(run));
      if (!counted) return counted.failure();
      const bool run_ended = counted->rows() == 1 && counted->value(0, 0) == "t";
      // The pages can go only now that their sums stand in the run's row, which is where an ended
      // run's progress is read from.
      if (run_ended) {
        for (const std::string* drop : {&drop_pages_statement, &drop_retries_statement})
          if (Result<orm::PgResult> dropped = c.run(*drop, key_params(run)); !dropped) return dropped.failure();
      }
      return PageEnd{.ours = true, .run_ended = run_ended};
    });
  });
}

// Progress and retry are written by one statement, so the walk cannot pass a consumer whose
// waiting mail was not stored. The insert selects from the page's update: if the page is no longer
// ours, no retry is stored either. A consumer that already waits gets new tries and a new due
// time, not a second row.
Result<bool> record_retry(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                          const PageProgress& progress, const Retry& retry) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<bool> {
    orm::Params params = progress_params(run, self, page, progress);
    params.push_back(number(retry.consumer));
    params.push_back(orm::Param{std::to_string(retry.tries), orm::oid::int4});
    // lease_param() serves for any span of milliseconds, here the wait before the next try.
    params.push_back(lease_param(retry.waits));
    Result<orm::PgResult> recorded = c.run(retry_later_statement, params);
    if (!recorded) return recorded.failure();
    return recorded->rows() == 1;
  });
}

// The outcome is counted and the waiting row deleted in one statement, so a retry is not counted
// twice. consumers_done is left alone: the consumer's turn is counted by the progress, not by its
// retries.
Result<bool> settle_retry(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                          std::int64_t consumer, bool sent) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<bool> {
    Result<orm::PgResult> settled = c.run(
        retry_settled_statement,
        key_params(run, {orm::Param{std::to_string(page), orm::oid::int4}, orm::Param{self.token, orm::oid::text},
                         number(consumer), number(sent ? 1 : 0), number(sent ? 0 : 1)}));
    if (!settled) return settled.failure();
    return settled->rows() == 1;
  });
}

// The database's clock decides what is due. An empty `due` with `later` set means that the page
// has mails still to wait for; with neither, it has no retries left.
Result<PageRetries> page_retries(const orm::Database& db, const RunKey& run, int page) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<PageRetries> {
    Result<orm::PgResult> found = c.run(due_statement, key_params(run, {orm::Param{std::to_string(page), orm::oid::int4}}));
    if (!found) return found.failure();
    PageRetries waiting;
    for (int i = 0; i < found->rows(); ++i) {
      if (found->value(i, 2) == "t")
        waiting.due.push_back(Retry{.consumer = stored_number(found->value(i, 0)),
                                    .tries = static_cast<int>(stored_number(found->value(i, 1)))});
      else
        waiting.later = true;
    }
    return waiting;
  });
}

// False means that the page was no longer ours or had ended, and nothing was changed.
Result<bool> park_page(const orm::Database& db, const RunKey& run, const Participant& self, int page) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<bool> {
    Result<orm::PgResult> parked = c.run(
        park_statement,
        key_params(run, {orm::Param{std::to_string(page), orm::oid::int4}, orm::Param{self.token, orm::oid::text}}));
    if (!parked) return parked.failure();
    return parked->rows() == 1;
  });
}

// Holding no page of the run is no failure: the update then matches no row.
Result<void> release_pages(const orm::Database& db, const RunKey& run, const Participant& self) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<void> {
    if (Result<orm::PgResult> released = c.run(release_statement, key_params(run, {orm::Param{self.token, orm::oid::text}}));
        !released)
      return released.failure();
    return {};
  });
}

}  // namespace selatan::nightly
