// The nightly runs' rows in the database.
#include "nightly/run_claims.hpp"

#include "nightly/run_pages.hpp"
#include "nightly/run_tables.hpp"
#include "platform/orm/connection.hpp"
#include "platform/orm/transaction.hpp"
#include "platform/orm/values.hpp"

namespace selatan::nightly {
namespace {

// Decides in single SQL statements who holds a run, and keeps the run's row from its claim on. A
// claim inserts the row and cuts the pages in one transaction; after that the holder's token in
// the WHERE clause proves ownership, so a process that has lost the run cannot beat for it or let
// it go. Heartbeats are written and judged by the database's clock, so the instances' own clocks
// play no part in a takeover.
const std::string runs = std::string(runs_table);
const std::string pages = std::string(pages_table);
const std::string this_run = " WHERE job = $1 AND scheduled_at = $2";

// A second insert of the same key waits for the first one's transaction: it returns no row once
// that has committed, and lands itself if that was rolled back. The returned row tells who won.
const std::string claim_statement = "INSERT INTO " + runs +
                                    " (job, scheduled_at, instance, holder_token, heartbeat_at, handovers)"
                                    " VALUES ($1, $2, $3, $4, now(), 0)"
                                    " ON CONFLICT (job, scheduled_at) DO NOTHING RETURNING instance";
const std::string holder_statement = "SELECT instance FROM " + runs + this_run;
// With no consumers there is no page whose end could end the run, so $3 = 0 ends it here; with any
// other total the CASE gives NULL and the run stays open.
const std::string counted_statement =
    "UPDATE " + runs +
    " SET consumers_read = true, consumers_total = $3, consumers_done = 0, mails_sent = 0, mails_failed = 0,"
    " ended_at = CASE WHEN $3 = 0 THEN now() END" + this_run;
const std::string unread_statement = "UPDATE " + runs +
                                     " SET consumers_read = false, ended_at = now(), mails_sent = 0,"
                                     " mails_failed = 0, consumers_done = 0" + this_run;

// ended, ours, holder, consumers in the run, consumers whose turn has come (over every instance's pages while
// the run goes on; its pages are gone once it has ended).
const std::string state_statement =
    "SELECT ended_at IS NOT NULL, holder_token IS NOT DISTINCT FROM $3, instance, coalesce(consumers_total, 0),"
    " CASE WHEN ended_at IS NULL THEN (SELECT coalesce(sum(p.consumers_done), 0) FROM " + pages +
    " p WHERE p.job = $1 AND p.scheduled_at = $2) ELSE coalesce(consumers_done, 0) END, (SELECT count(*) FROM " +
    std::string(retries_table) + " w WHERE w.job = $1 AND w.scheduled_at = $2), coalesce(heartbeat_at::text, '')"
    " FROM " + runs + this_run;
// The run's row is always locked before its pages' rows (as a page's end does), so heartbeats and ends never
// wait on each other in a circle.
const std::string run_beat_statement =
    "UPDATE " + runs + " SET heartbeat_at = now()" + this_run + " AND holder_token = $3 AND ended_at IS NULL";
// Goes by the page's token, not the run's, so an instance that only shares pages keeps them fresh
// too.
const std::string pages_beat_statement =
    "UPDATE " + pages + " SET heartbeat_at = now()" + this_run + " AND holder_token = $3 AND ended_at IS NULL";

// The former holder is read under the row's lock, so of two instances that see the same stale heartbeat only
// the first takes the run: the second reads the fresh one.
const std::string take_over_statement =
    "WITH old AS MATERIALIZED (SELECT instance FROM " + runs + this_run +
    " AND ended_at IS NULL AND consumers_total IS NOT NULL AND holder_token IS DISTINCT FROM $4"
    " AND (heartbeat_at IS NULL OR heartbeat_at < now() - $5::interval"
    " OR instance = $3 AND heartbeat_at < now() - $6::interval) FOR UPDATE)"
    " UPDATE " + runs + " r SET instance = $3, holder_token = $4, heartbeat_at = now(), handovers = r.handovers + 1,"
    " handed_over_from = old.instance FROM old WHERE r.job = $1 AND r.scheduled_at = $2 RETURNING old.instance,"
    " (SELECT coalesce(min(coalesce(p.done_through, p.first_id - 1)), 0) FROM " + pages +
    " p WHERE p.job = $1 AND p.scheduled_at = $2 AND p.ended_at IS NULL)";
// A run let go of has no holder's token and no heartbeat: the first watcher to look takes it.
const std::string let_go_statement = "UPDATE " + runs + " SET holder_token = NULL, heartbeat_at = NULL" + this_run +
                                     " AND holder_token = $3 AND ended_at IS NULL RETURNING 1";
const std::string handover_statement =
    "UPDATE " + runs + " SET handovers = handovers + 1, handed_over_from = $3" + this_run;

const std::string unfinished_statement =
    "SELECT extract(epoch FROM scheduled_at)::bigint FROM " + runs +
    " WHERE job = $1 AND ended_at IS NULL AND consumers_total IS NOT NULL"
    " AND scheduled_at > now() - interval '1 day' ORDER BY scheduled_at";

orm::Param text(const std::string& value) { return orm::Param{value, orm::oid::text}; }

// Reads the columns by position, in the order of state_statement. A run without a row counts as
// ended, so that nobody goes on watching it.
RunState state_of(const orm::PgResult& r) {
  if (r.rows() == 0) return RunState{.ended = true};
  return RunState{.ended = r.value(0, 0) == "t",
                  .ours = r.value(0, 1) == "t",
                  .holder = std::string(r.value(0, 2)),
                  .consumers_total = stored_number(r.value(0, 3)),
                  .consumers_done = stored_number(r.value(0, 4)),
                  .retries_waiting = stored_number(r.value(0, 5)),
                  .heartbeat = std::string(r.value(0, 6))};
}

}  // namespace

// Type 0 leaves the parameter's type to the server, which takes it from the ::interval cast: a
// lease of 60000 ms goes out as "60000 milliseconds".
orm::Param lease_param(std::chrono::milliseconds lease) {
  return orm::Param{std::to_string(lease.count()) + " milliseconds", 0};
}

// The tables are made before the transaction begins; the run's row, its pages and their total then
// commit together, so no other instance sees a run without its pages.
Result<Claim> claim_run(const orm::Database& db, const RunKey& run, const Participant& self,
                        const orm::ModelInfo& consumers) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<Claim> {
    if (Result<void> made = make_run_tables(c); !made) return made.failure();
    Result<Claim> claim = orm::in_transaction(c, [&](orm::Connection& c) -> Result<Claim> {
      Result<orm::PgResult> claimed = c.run(claim_statement, key_params(run, {text(self.instance), text(self.token)}));
      if (!claimed) return claimed.failure();
      // Another instance's row stands: the default Claim is not ours, and the holder's name is
      // looked up after the transaction.
      if (claimed->rows() == 0) return Claim{};
      // PostgreSQL refuses further statements in a transaction after one has failed. Going back to
      // the savepoint undoes only the pages' part, so the run's row survives and can be marked
      // unread.
      if (Result<orm::PgResult> saved = c.run("SAVEPOINT pages"); !saved) return saved.failure();
      Result<std::int64_t> total = make_pages(c, run, consumers);
      if (!total) {
        if (Result<orm::PgResult> back = c.run("ROLLBACK TO SAVEPOINT pages"); !back) return back.failure();
        if (Result<orm::PgResult> ended = c.run(unread_statement, key_params(run)); !ended) return ended.failure();
        // Given as a value, not as a failure, so that the transaction keeps the ended row and no
        // other instance claims the activation again.
        return Claim{true, self.instance, total.error()};
      }
      Result<orm::PgResult> counted =
          c.run(counted_statement, key_params(run, {orm::Param{std::to_string(*total), orm::oid::int4}}));
      if (!counted) return counted.failure();
      return Claim{true, self.instance, std::nullopt};
    });
    if (!claim || claim->ours) return claim;
    Result<orm::PgResult> holder = c.run(holder_statement, key_params(run));
    if (!holder) return holder.failure();
    return Claim{false, holder->rows() == 1 ? std::string(holder->value(0, 0)) : std::string(), std::nullopt};
  });
}

Result<RunState> run_state(const orm::Database& db, const RunKey& run, const Participant& self) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<RunState> {
    Result<orm::PgResult> state = c.run(state_statement, key_params(run, {text(self.token)}));
    if (!state) return state.failure();
    return state_of(*state);
  });
}

// Both heartbeats get the same time, as now() stands still within a transaction. An update that
// matches no row is no failure: a process that has lost the run sees it in the state's `ours`.
Result<RunState> beat(const orm::Database& db, const RunKey& run, const Participant& self) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<RunState> {
    return orm::in_transaction(c, [&](orm::Connection& c) -> Result<RunState> {
      for (const std::string* beat : {&run_beat_statement, &pages_beat_statement})
        if (Result<orm::PgResult> beaten = c.run(*beat, key_params(run, {text(self.token)})); !beaten)
          return beaten.failure();
      Result<orm::PgResult> state = c.run(state_statement, key_params(run, {text(self.token)}));
      if (!state) return state.failure();
      return state_of(*state);
    });
  });
}

// One statement both tests the heartbeat and takes the run, so no gap lies between the two. With a
// lease of 60 s and a stillness of 30 s, a heartbeat 40 s old yields the run to an instance of the
// holder's name, but to no other.
Result<std::optional<Takeover>> take_over_run(const orm::Database& db, const RunKey& run, const Participant& self,
                                              std::chrono::milliseconds lease, std::chrono::milliseconds stillness) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<std::optional<Takeover>> {
    Result<orm::PgResult> taken = c.run(
        take_over_statement,
        key_params(run, {text(self.instance), text(self.token), lease_param(lease), lease_param(stillness)}));
    if (!taken) return taken.failure();
    if (taken->rows() == 0) return std::optional<Takeover>();
    // The lowest point among the open pages: with one done through 150 and an untouched one
    // starting at id 201, min(150, 200) gives 150. Other pages may have come further.
    return std::optional<Takeover>(Takeover{std::string(taken->value(0, 0)), stored_number(taken->value(0, 1))});
  });
}

Result<bool> let_go_of_run(const orm::Database& db, const RunKey& run, const Participant& self) {
  // The pages first: a watcher that takes the run at once finds them free.
  if (Result<void> released = release_pages(db, run, self); !released) return released.failure();
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<bool> {
    // Once the token is gone, this process's beats no longer match the run. No row returned means
    // that it did not hold the run, or that the run had ended.
    Result<orm::PgResult> done = c.run(let_go_statement, key_params(run, {text(self.token)}));
    if (!done) return done.failure();
    return done->rows() > 0;
  });
}

// Asks for no token, since the instance that takes over a page need not hold the run.
Result<void> note_handover(const orm::Database& db, const RunKey& run, const std::string& former) {
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<void> {
    if (Result<orm::PgResult> noted = c.run(handover_statement, key_params(run, {text(former)})); !noted)
      return noted.failure();
    return {};
  });
}

Result<std::vector<std::chrono::sys_seconds>> unfinished_runs(const orm::Database& db, const std::string& job) {
  using Runs = std::vector<std::chrono::sys_seconds>;
  return orm::with_connection(db, [&](orm::Connection& c) -> Result<Runs> {
    // Without this look the query below would fail on a database that has no such tables yet.
    Result<bool> stand = run_tables_stand(c);
    if (!stand) return stand.failure();
    if (!*stand) return Runs{};
    Result<orm::PgResult> found = c.run(unfinished_statement, {text(job)});
    if (!found) return found.failure();
    Runs unfinished;
    for (int i = 0; i < found->rows(); ++i)
      unfinished.push_back(std::chrono::sys_seconds(std::chrono::seconds(stored_number(found->value(i, 0)))));
    return unfinished;
  });
}

}  // namespace selatan::nightly
