// The tables of the nightly runs.
#include "nightly/run_tables.hpp"

#include <string>

#include "nightly/run_key.hpp"
#include "platform/orm/schema_lock.hpp"

namespace selatan::nightly {
namespace {

// Composes the SQL for the runs', pages' and retries' tables from constants, then decides from one
// query which of it still has to run. That query gives five yes-or-no answers, held in a Standing:
// run_tables_stand joins them into one, and make_run_tables turns the first "no" into its next
// step and asks again after it. The strings are initialised in the order they are written, so the
// table names and lasting_columns must stay above the statements built from them.
const std::string runs = std::string(runs_table);
const std::string pages = std::string(pages_table);
const std::string retries = std::string(retries_table);

// to_regclass gives NULL for a missing table instead of an error, so the test is then simply false
// and the whole query still succeeds. A dropped column keeps its row in pg_attribute, hence the
// attisdropped test.
std::string has_column(const std::string& table, const std::string& column) {
  return "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('" + table + "') AND attname = '" + column +
         "' AND NOT attisdropped)";
}

// What stands: the runs' table, its newest column, the pages' table, its newest column, the retries' table.
const std::string standing_statement = "SELECT to_regclass('" + runs + "') IS NOT NULL, " +
                                       has_column(runs, "handed_over_from") + ", to_regclass('" + pages +
                                       "') IS NOT NULL, " + has_column(pages, "retry_at") + ", to_regclass('" +
                                       retries + "') IS NOT NULL";

// The columns that the runs' table gained when runs learnt to survive their instance.
const std::string lasting_columns =
    " holder_token text, heartbeat_at timestamptz, consumers_total integer, consumers_done integer,"
    " handovers integer NOT NULL DEFAULT 0, handed_over_from text";

// Includes lasting_columns, so a table made here already has handed_over_from and skips the
// upgrade step.
const std::string create_runs = "CREATE TABLE " + runs +
                                " (job text NOT NULL, scheduled_at timestamptz NOT NULL, instance text NOT NULL,"
                                " started_at timestamptz NOT NULL DEFAULT now(), ended_at timestamptz,"
                                " mails_sent integer, mails_failed integer, consumers_read boolean," +
                                lasting_columns + ", PRIMARY KEY (job, scheduled_at))";

// Cuts lasting_columns at its commas and puts ADD COLUMN IF NOT EXISTS before each piece: "
// holder_token text, heartbeat_at timestamptz" becomes " ADD COLUMN IF NOT EXISTS holder_token
// text, ADD COLUMN IF NOT EXISTS heartbeat_at timestamptz". A type or default with a comma of its
// own, such as numeric(10,2), would be cut in two.
std::string added_columns() {
  std::string sql = "ALTER TABLE " + runs;
  std::string_view rest = lasting_columns;
  for (bool first = true; !rest.empty(); first = false) {
    const auto comma = rest.find(',');
    sql += (first ? " ADD COLUMN IF NOT EXISTS" : ", ADD COLUMN IF NOT EXISTS");
    sql += rest.substr(0, comma);
    // The last piece has no comma after it; the empty view then ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return sql;
}
// One ALTER TABLE adds the columns together or not at all, which is why finding the newest one is
// enough to know that the others stand.
const std::string upgrade_runs = added_columns();

// Holder, heartbeat and done_through may be NULL, so a page can stand before anyone has taken it,
// while its counts start at 0 and can be added to directly.
const std::string create_pages =
    "CREATE TABLE " + pages +
    " (job text NOT NULL, scheduled_at timestamptz NOT NULL, page integer NOT NULL, first_id bigint NOT NULL,"
    " last_id bigint NOT NULL, consumers integer NOT NULL, instance text, holder_token text,"
    " heartbeat_at timestamptz, done_through bigint, consumers_done integer NOT NULL DEFAULT 0,"
    " mails_sent integer NOT NULL DEFAULT 0, mails_failed integer NOT NULL DEFAULT 0, ended_at timestamptz,"
    " retry_at timestamptz, PRIMARY KEY (job, scheduled_at, page))";
const std::string upgrade_pages = "ALTER TABLE " + pages + " ADD COLUMN IF NOT EXISTS retry_at timestamptz";

// The key leaves the page out: a consumer has at most one waiting mail in a run.
const std::string create_retries =
    "CREATE TABLE " + retries +
    " (job text NOT NULL, scheduled_at timestamptz NOT NULL, page integer NOT NULL, consumer_id bigint NOT NULL,"
    " tries integer NOT NULL, due_at timestamptz NOT NULL, PRIMARY KEY (job, scheduled_at, consumer_id))";

struct Standing {
  bool runs = false, runs_upgraded = false, pages = false, pages_upgraded = false, retries = false;
};

// Reads the answers by position, so the columns of standing_statement and the fields of Standing
// must keep the same order. PostgreSQL writes a true boolean as "t".
Result<Standing> standing(orm::Connection& c) {
  Result<orm::PgResult> found = c.run(standing_statement);
  if (!found) return found.failure();
  return Standing{found->value(0, 0) == "t", found->value(0, 1) == "t", found->value(0, 2) == "t",
                  found->value(0, 3) == "t", found->value(0, 4) == "t"};
}

}  // namespace

// A failed query comes back as a failure, distinct from false, which means that something is
// missing.
Result<bool> run_tables_stand(orm::Connection& c) {
  Result<Standing> s = standing(c);
  if (!s) return s.failure();
  return s->runs && s->runs_upgraded && s->pages && s->pages_upgraded && s->retries;
}

Result<void> make_run_tables(orm::Connection& c) {
  Result<Standing> asked = standing(c);
  if (!asked) return asked.failure();
  if (asked->runs && asked->runs_upgraded && asked->pages && asked->pages_upgraded && asked->retries) return {};
  // Under the schema lock each step is made once, by whichever process takes the lock first; the others find it
  // made when they look again.
  return orm::with_schema_lock(c, [](orm::SchemaLock& lock) -> Result<void> {
    // Each round looks afresh and makes one step; an empty database takes three steps and a fourth
    // look that finds nothing left. Failures are counted over the whole loop, not per step: the
    // first two lead to another look, the third is returned.
    for (int failures = 0;;) {
      Result<Standing> s = standing(lock.connection());
      if (!s) return s.failure();
      // The order matters: an upgrade is chosen only once its table is known to exist.
      const std::string* step = !s->runs             ? &create_runs
                                : !s->runs_upgraded  ? &upgrade_runs
                                : !s->pages          ? &create_pages
                                : !s->pages_upgraded ? &upgrade_pages
                                : !s->retries        ? &create_retries
                                                     : nullptr;
      if (step == nullptr) return {};
      const std::string& table = step == &create_retries                          ? retries
                                 : step == &create_pages || step == &upgrade_pages ? pages
                                                                                   : runs;
      if (Result<orm::PgResult> made = lock.run(*step, "table `" + table + "`"); !made && ++failures > 2)
        return made.failure();
    }
  });
}

}  // namespace selatan::nightly
