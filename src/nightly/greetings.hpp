// The nightly job: every consumer with an e-mail address gets a greeting, in id order, from the instances that
// take part in an activation's run, and a run outlives the instance that holds it.
//
// The instance whose claim lands holds the run (run_claims.hpp) and mails its pages (run_pages.hpp), recording
// after every mail how far it has come. The others watch it: once the holder's heartbeat is older than the lease,
// the first of them to see it takes the run over and goes on from the recorded progress. With a concurrency above
// one, every instance that knows of the run also takes pages of it, that many at a time, each page mailed one
// consumer after another on a dialogue of its own. A consumer is mailed twice only when its instance ended
// between the relay's acceptance of its mail and the record of it: at most the mails in flight of that instance
// (its concurrency) per instance that ends so. An instance that stops on a signal (stop()) starts no new mail,
// lets the mails in flight end and record their progress, and lets go of its run and its pages: the first
// instance that watches the run takes it over at its next look.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nightly/greeting_mail.hpp"
#include "nightly/mail_rate.hpp"
#include "nightly/participant.hpp"
#include "nightly/run_key.hpp"
#include "platform/orm/database.hpp"
#include "platform/result/result.hpp"

namespace date {
class time_zone;
}

namespace selatan::nightly {

inline constexpr std::string_view greeting_job = "greeting";

// How this instance takes part in runs.
struct TakingPart {
  int concurrency = 1;                       // dialogues at once (NOTIFY_CONCURRENCY); above one, pages are shared
  std::chrono::milliseconds lease{60'000};   // a holder whose heartbeat is older has stopped (NOTIFY_LEASE)
  int mails_per_connection = 1;              // mails one session sends (NOTIFY_MAILS_PER_CONNECTION)
  int retries = 0;                           // further tries of a mail refused for now (NOTIFY_RETRIES)
  std::chrono::milliseconds retry_delay{60'000};  // the first retry's wait, doubling at each (NOTIFY_RETRY_DELAY)
  int rate = 0;                              // mails begun per second on this instance, 0: no limit (NOTIFY_RATE)
  // How often a holder beats and a watcher looks: a quarter of the lease, at least a quarter second.
  std::chrono::milliseconds pace() const { return std::max(lease / 4, std::chrono::milliseconds(250)); }
  // A holder under this instance's own name whose heartbeat has stood still this long has stopped: two beats,
  // since a live holder's beats come a beat apart, and up to two between its rounds.
  std::chrono::milliseconds stillness() const { return 2 * pace(); }
  bool shares_pages() const { return concurrency > 1; }
};

// What the run tells the metrics as it goes: its consumers whose turn has come of all, over every instance,
// the change in this instance's mails in flight, and the run's mails waiting to be tried again. Any may be empty.
struct RunReports {
  std::function<void(std::int64_t total, std::int64_t done)> progress;
  std::function<void(int change)> in_flight;
  std::function<void(std::int64_t waiting)> retries_waiting;
};

// What this instance did in a run: mails sent and failed, and whether the consumers could be read at all.
struct RunState;

struct RunTally {
  int sent = 0;
  int failed = 0;
  bool read = true;
};

// What became of an activation on this instance: it took part and did this, or another instance ran it all.
struct HeldElsewhere {
  std::string holder;
};
using Activation = std::variant<RunTally, HeldElsewhere>;

class Greetings {
 public:
  // `zone` is the schedule's, for the lines that name a run. `pages_from`, when set, is where the pages'
  // consumers are read (replicas); everything the runs write or must see at once stays on `db`.
  Greetings(const orm::Database& db, MailSettings mail, Participant self, TakingPart part,
            const date::time_zone* zone, RunReports reports = {}, const orm::Database* pages_from = nullptr);

  // One activation: claimed first; when another instance holds it, one line says which, and this instance
  // watches the run (taking pages of it when it shares them) until it ends. A claim that fails prints the
  // database's text, mails nobody and gives that failure; consumers that cannot be read print the database's
  // text and are mailed by nobody.
  Result<Activation> activation(std::chrono::sys_seconds at);

  // The runs of the last day that no instance ended, for an instance that starts: each is watched (and its
  // pages taken when shared) with resume(), as if its activation had found it held elsewhere.
  Result<std::vector<std::chrono::sys_seconds>> unfinished() const;
  Activation resume(std::chrono::sys_seconds at);

  // The limiter that this instance's dialogues share.
  const MailRate& rate() const { return rate_; }
  // From now on no activation is claimed and no mail started; each run this instance takes part in is let go of
  // once its mails in flight have ended. Thread-safe; returns at once.
  void stop();
  // Waits until every run this instance took part in has been let go of, or the deadline; whether they were.
  bool stopped_by(std::chrono::steady_clock::time_point deadline);

 private:
  struct Round;
  Activation take_part(const RunKey& run, bool holding, bool announced);
  void mail_round(const RunKey& run, Round& round);
  void mail_pages(const RunKey& run, Round& round);
  enum class Fate { sent, failed, again };
  Fate mail_one(smtp::Session& session, const std::string& full_name, const std::string& email, int tries);
  std::chrono::milliseconds retry_wait(int tries) const;
  void report(const RunState& state) const;
  std::string name_of(const RunKey& run) const;
  // A failure's text, once until something succeeds or another text comes.
  void print_failure(const std::string& text);
  void succeeded();
  // Sleeps `pause` unless the instance stops meanwhile; whether it stops.
  bool pause_unless_stopping(std::chrono::milliseconds pause);
  void hand_over(const RunKey& run);

  const orm::Database& db_;
  const orm::Database* pages_from_;  // the pages' reads, when not on db_
  const MailSettings mail_;
  const Participant self_;
  const TakingPart part_;
  const date::time_zone* zone_;
  const RunReports reports_;
  std::mutex printed_mutex_;
  std::optional<std::string> printed_failure_;
  MailRate rate_;
  // The runs this process takes part in now: a run is joined once, however many times it is asked to be (a resumed
  // run whose activation then fires on a clock that runs behind).
  std::mutex joined_mutex_;
  std::set<std::pair<std::string, std::int64_t>> joined_;
  std::atomic<bool> stopping_{false};
  std::mutex taking_part_mutex_;
  std::condition_variable taking_part_changed_;  // stopping, or a run's part ended
  int taking_part_ = 0;                          // runs this instance takes part in now
};

}  // namespace selatan::nightly
