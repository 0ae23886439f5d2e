// The pages of a nightly run: its consumers cut into runs of consecutive ids when the run is claimed, each page
// mailed by one instance at a time, in id order, with how far it has come recorded after every mail.
//
// A page is claimed with FOR UPDATE SKIP LOCKED, so instances that take pages at the same moment get different
// ones. A claimable page is one that no process holds, or whose holder's heartbeat is older than the lease, or
// whose holder bears this process's name and whose heartbeat has stood still for two beats (a restarted process). Every write of a page's holder is made only
// while that holder still holds it: a holder that lost its page to another instance hears so and stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nightly/participant.hpp"
#include "nightly/run_key.hpp"
#include "platform/orm/connection.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/result/result.hpp"

namespace selatan::nightly {

// Consumers per page: small enough that the run's last pages end close together, large enough that claiming
// and ending pages costs little beside their mails.
inline constexpr int consumers_per_page = 100;

// Cuts every row of `consumers` into the run's pages (inside the claim's transaction); gives how many rows
// there are.
Result<std::int64_t> make_pages(orm::Connection& c, const RunKey& run, const orm::ModelInfo& consumers);

struct PageClaim {
  int page = 0;
  std::int64_t resumes_after = 0;  // the id after which its mails go on
  std::int64_t last_id = 0;
  std::optional<std::string> former;  // the holder it was taken from, when it had one
  std::int64_t first_id = 0;
  std::int64_t consumers = 0;  // the page's consumers when the run was claimed
};
// The first claimable page of the run, now held by this process; nothing when none is claimable. Unless the
// pages are `shared`, only the run's holder takes pages.
// `stillness`: how old the heartbeat of a holder under this process's name must be.
Result<std::optional<PageClaim>> claim_page(const orm::Database& db, const RunKey& run, const Participant& self,
                                            std::chrono::milliseconds lease, std::chrono::milliseconds stillness,
                                            bool shared);

// What a page's mails did since its last record: how far they came, how many consumers they walked (those
// without an address among them), how many mails went and failed.
struct PageProgress {
  std::int64_t done_through = 0;
  int walked = 0;
  int sent = 0;
  int failed = 0;
};
// Records a page's progress; false when the page is no longer this process's.
Result<bool> record_progress(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                             const PageProgress& progress);

struct PageEnd {
  bool ours = true;        // false: the page had been taken over, nothing was recorded
  bool run_ended = false;  // it was the run's last page: the run's end and counts are recorded
};
// Records a page's last progress and its end, and the run's counts; when it was the last page, the run's end,
// and its pages go.
Result<PageEnd> end_page(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                         const PageProgress& progress);

// A mail of a page to be tried again: its consumer, the tries it has had, how long it waits (from the database's
// clock).
struct Retry {
  std::int64_t consumer = 0;
  int tries = 0;
  std::chrono::milliseconds waits{0};
};
// Records a page's progress up to a mail that is to be tried again, and that mail's wait; false when the page is no
// longer this process's.
Result<bool> record_retry(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                          const PageProgress& progress, const Retry& retry);
// Records the final outcome of a retried mail (sent or failed) on its page and forgets it; false when the page is
// no longer this process's.
Result<bool> settle_retry(const orm::Database& db, const RunKey& run, const Participant& self, int page,
                          std::int64_t consumer, bool sent);
// A page's mails waiting to be tried again: those due now, in id order, and whether others are due later.
struct PageRetries {
  std::vector<Retry> due;
  bool later = false;
};
Result<PageRetries> page_retries(const orm::Database& db, const RunKey& run, int page);
// Lets go of a page whose every waiting mail is due later: claimable again once the first is due.
Result<bool> park_page(const orm::Database& db, const RunKey& run, const Participant& self, int page);

// Lets go of the pages this process holds but no longer mails (after a failure), keeping their progress.
Result<void> release_pages(const orm::Database& db, const RunKey& run, const Participant& self);

}  // namespace selatan::nightly
