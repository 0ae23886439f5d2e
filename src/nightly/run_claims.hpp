// Which instance runs an activation of a nightly job, decided in the database itself, and each run's history.
//
// Every instance that fires for an activation tries to insert the row keyed by the job and the activation's
// instant (the instant its schedule names, not its clock's reading, so clocks that disagree claim the same row);
// the one whose insert lands runs it, and writes the run's end and counts into the row when it is over. The
// table is made when a run first needs it, never at start-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/orm/database.hpp"
#include "platform/result/result.hpp"

namespace selatan::nightly {

inline constexpr std::string_view runs_table = "nightly_runs";

struct Claim {
  bool ours = false;
  std::string holder;  // the instance that holds the run
};

// What a run did: mails sent and failed, and whether the consumers could be read at all.
struct RunTally {
  int sent = 0;
  int failed = 0;
  bool read = true;
};

// Claims the activation for this instance, or tells which instance holds it. Fails with the database's text.
Result<Claim> claim_run(const orm::Database& db, std::string_view job, std::chrono::sys_seconds activation,
                        std::string_view instance);

// Writes the run's end and its counts into its row.
Result<void> record_run_end(const orm::Database& db, std::string_view job, std::chrono::sys_seconds activation,
                            const RunTally& tally);

}  // namespace selatan::nightly
