// The two tables of the nightly runs, made when a run first needs them and never at start-up:
//   "nightly_runs"       a row per run: its holder, heartbeat, progress, counts, holder changes and end; kept as
//                        the runs' history;
//   "nightly_run_pages"  a row per page of a run's consumers (consecutive ids): its holder, heartbeat and how far
//                        its mails have come, and when its next retry is due; deleted when the run ends;
//   "nightly_run_retries" a row per mail of a run that waits to be tried again: its page, tries and when it is
//                        due; deleted once its final outcome is known.
// A "nightly_runs" made by an earlier version gets the columns it lacks.
#pragma once

#include "platform/orm/connection.hpp"
#include "platform/result/result.hpp"

namespace selatan::nightly {

// Makes what is missing (asking first, so that nothing is printed night after night), under the schema lock
// (platform/orm/schema_lock.hpp): of two instances that find them missing at the same moment, one makes them.
Result<void> make_run_tables(orm::Connection& c);

// Whether both tables stand as this version uses them; without making anything.
Result<bool> run_tables_stand(orm::Connection& c);

}  // namespace selatan::nightly
