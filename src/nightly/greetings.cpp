// The runs of the nightly job on this instance: claimed, watched, taken over, mailed page by page.
#include "nightly/greetings.hpp"

#include <date/tz.h>

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

#include "konsumen/records.hpp"
#include "nightly/run_claims.hpp"
#include "nightly/run_pages.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/each_record.hpp"
#include "platform/orm/record_statements.hpp"

namespace selatan::nightly {
namespace {

// A page's consumers, in id order: only what their mails need.
struct Addressee {
  std::int64_t id = 0;
  std::string full_name;
  std::string email;
};

Result<std::vector<Addressee>> read_range(const orm::Database& db, std::int64_t after, std::int64_t last_id) {
  static const std::string range = orm::positional(orm::key_range_statement<konsumen::Konsumens>());
  std::vector<Addressee> page_consumers;
  page_consumers.reserve(consumers_per_page);
  Result<void> read = orm::each_record<konsumen::Konsumens>(
      db, range,
      {orm::Param{std::to_string(after), orm::oid::int8}, orm::Param{std::to_string(last_id), orm::oid::int8}},
      [&](const konsumen::Konsumens& k) {
        page_consumers.push_back(Addressee{k.Id, k.Konsumen.Full_name, k.Konsumen.Email});
      });
  if (!read) return read.failure();
  return page_consumers;
}

// The consumers of a page still to be mailed. On a replica the whole page is read, and taken only when it holds
// at least the consumers the page had when the run was claimed: a replica behind the claim (or one that fails)
// leaves the page to the primary, so that no consumer the run counted is passed over.
Result<std::vector<Addressee>> read_page(const orm::Database& db, const orm::Database* replica, const PageClaim& page) {
  if (replica) {
    Result<std::vector<Addressee>> whole = read_range(*replica, page.first_id - 1, page.last_id);
    if (whole && std::ssize(*whole) >= page.consumers) {
      std::erase_if(*whole, [&](const Addressee& a) { return a.id <= page.resumes_after; });
      return whole;
    }
  }
  return read_range(db, page.resumes_after, page.last_id);
}

}  // namespace

// One round of mailing on this instance: its workers, what they did, and the first failure that stopped them.
struct Greetings::Round {
  // Set by the first database failure; workers look at it before each page and each consumer, so a
  // mail already being sent still finishes.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::atomic<bool> run_ended{false};
  std::atomic<bool> failed_on_database{false};
};

Greetings::Greetings(const orm::Database& db, MailSettings mail, Participant self, TakingPart part,
                     const date::time_zone* zone, RunReports reports, const orm::Database* pages_from)
    : db_(db),
      pages_from_(pages_from),
      mail_(std::move(mail)),
      self_(std::move(self)),
      part_(part),
      zone_(zone),
      reports_(std::move(reports)),
      rate_(part.rate) {}

void Greetings::report(const RunState& state) const {
  if (reports_.progress) reports_.progress(state.consumers_total, state.consumers_done);
  if (reports_.retries_waiting) reports_.retries_waiting(state.retries_waiting);
}

std::string Greetings::name_of(const RunKey& run) const {
  return "Nightly greeting of " + date::format("%F %R %Z", date::make_zoned(zone_, run.activation));
}

void Greetings::print_failure(const std::string& text) {
  std::lock_guard lock(printed_mutex_);
  // Texts A, A, B, A print as A, B, A. The lock also covers the output, since several workers may
  // fail at once.
  if (printed_failure_ == text) return;
  printed_failure_ = text;
  log::out(text + "\n");
}

void Greetings::succeeded() {
  std::lock_guard lock(printed_mutex_);
  printed_failure_.reset();
}

void Greetings::stop() {
  std::lock_guard lock(taking_part_mutex_);
  stopping_ = true;
  taking_part_changed_.notify_all();
}

bool Greetings::stopped_by(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(taking_part_mutex_);
  return taking_part_changed_.wait_until(lock, deadline, [this] { return taking_part_ == 0; });
}

bool Greetings::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(taking_part_mutex_);
  return taking_part_changed_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

// A run let go of at a stop: its pages and, when this instance holds it, the run itself. When the database
// cannot be reached the run waits out its lease, as it would after a kill.
void Greetings::hand_over(const RunKey& run) {
  Result<bool> let_go = let_go_of_run(db_, run, self_);
  if (!let_go) return print_failure(let_go.error());
  if (*let_go) log::out(name_of(run) + " handed over at the stop of this instance; another instance goes on with it.\n");
}

Result<Activation> Greetings::activation(std::chrono::sys_seconds at) {
  const RunKey run{std::string(greeting_job), at};
  if (stopping_) return Activation{HeldElsewhere{}};
  Result<Claim> claim = claim_run(db_, run, self_, orm::model_info<konsumen::Konsumens>());
  if (!claim) {
    log::out(claim.error() + "\n");
    return claim.failure();
  }
  if (claim->ours) {
    if (claim->unread) {
      log::out(*claim->unread + "\n");
      return Activation{RunTally{.read = false}};
    }
    return take_part(run, true, true);
  }
  log::out(name_of(run) + " runs on instance " + claim->holder +
           (part_.shares_pages() ? "; this instance mails pages of it too.\n" : ", not here.\n"));
  return take_part(run, false, true);
}

Result<std::vector<std::chrono::sys_seconds>> Greetings::unfinished() const {
  return unfinished_runs(db_, std::string(greeting_job));
}

// Neither holding nor announced: the run's recorded state decides whether this instance holds it,
// and the line naming another holder is still to be printed.
Activation Greetings::resume(std::chrono::sys_seconds at) { return take_part(RunKey{std::string(greeting_job), at}, false, false); }

Activation Greetings::take_part(const RunKey& run, bool holding, bool announced) {
  const std::pair<std::string, std::int64_t> key{run.job, run.activation.time_since_epoch().count()};
  {
    std::lock_guard lock(joined_mutex_);
    if (!joined_.insert(key).second) return HeldElsewhere{self_.instance};
  }
  struct Leave {
    Greetings& g;
    const std::pair<std::string, std::int64_t>& key;
    ~Leave() {
      std::lock_guard lock(g.joined_mutex_);
      g.joined_.erase(key);
    }
  } leave{*this, key};
  {
    std::lock_guard lock(taking_part_mutex_);
    ++taking_part_;
  }
  struct Ended {
    Greetings& g;
    ~Ended() {
      std::lock_guard lock(g.taking_part_mutex_);
      --g.taking_part_;
      g.taking_part_changed_.notify_all();
    }
  } ended_part{*this};
  RunTally tally;
  bool took_part = holding;
  bool release_first = false;
  std::string holder = self_.instance;
  // The heartbeat of a holder under this instance's name, as last seen: when it moves, that holder lives.
  std::optional<std::string> namesake_beat;
  bool told_namesake = false;
  for (bool first = true;; first = false) {
    if ((!first && pause_unless_stopping(part_.pace())) || stopping_) {
      hand_over(run);
      break;
    }
    // Pages left held after a failure go back to the run first, their progress kept.
    if (release_first) {
      if (Result<void> released = release_pages(db_, run, self_); !released) {
        print_failure(released.error());
        continue;
      }
      release_first = false;
    }
    Result<RunState> state = run_state(db_, run, self_);
    if (!state) {
      print_failure(state.error());
      continue;
    }
    succeeded();
    report(*state);
    if (!state->holder.empty()) holder = state->holder;
    if (state->ended) break;
    holding = state->ours;
    if (!holding) {
      Result<std::optional<Takeover>> taken = take_over_run(db_, run, self_, part_.lease, part_.stillness());
      if (!taken) {
        print_failure(taken.error());
        continue;
      }
      if (*taken) {
        holding = true;
        if (!part_.shares_pages())
          log::out(name_of(run) + " taken over from instance " + (*taken)->former + ", resuming after consumer " +
                   std::to_string((*taken)->resumes_after) + ".\n");
      } else {
        if (!announced)
          log::out(name_of(run) + " runs on instance " + holder +
                   (part_.shares_pages() ? "; this instance mails pages of it too.\n" : ", not here.\n"));
        if (state->holder == self_.instance) {
          if (namesake_beat && *namesake_beat != state->heartbeat && !std::exchange(told_namesake, true))
            log::err("selatan: the instance name " + self_.instance +
                     " is in use by a live instance; this instance watches its runs as any other does\n");
          namesake_beat = state->heartbeat;
        }
      }
      announced = true;
    }
    if (!holding && !part_.shares_pages()) continue;
    took_part = true;
    // A beat before each round keeps the run while its holder waits for pages (those of a holder that stopped
    // become claimable only once their own heartbeat is stale); within a round, the heartbeat beats.
    if (Result<RunState> beaten = beat(db_, run, self_); !beaten) {
      print_failure(beaten.error());
      continue;
    }
    Round round;
    mail_round(run, round);
    tally.sent += round.sent;
    tally.failed += round.failed;
    release_first = round.failed_on_database;
    if (round.run_ended) {
      if (Result<RunState> ended = run_state(db_, run, self_); ended) report(*ended);
      break;
    }
  }
  if (!took_part) return HeldElsewhere{holder};
  return tally;
}

void Greetings::mail_round(const RunKey& run, Round& round) {
  // The heartbeat keeps this process's hold on the run and its pages fresh while the workers mail.
  std::mutex beat_mutex;
  std::condition_variable_any beat_wake;
  std::jthread heartbeat([&](std::stop_token stop) {
    std::unique_lock lock(beat_mutex);
    for (;;) {
      (void)beat_wake.wait_for(lock, stop, part_.pace(), [] { return false; });
      if (stop.stop_requested()) return;
      // A beat that fails is tried again at the next; the workers' own writes tell of the database.
      if (Result<RunState> state = beat(db_, run, self_); state) report(*state);
    }
  });
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < part_.concurrency; ++i) workers.emplace_back([&] { mail_pages(run, round); });
    mail_pages(run, round);
  }
  heartbeat.request_stop();
}

std::chrono::milliseconds Greetings::retry_wait(int tries) const {
  return part_.retry_delay * (std::int64_t{1} << std::min(tries - 1, 20));
}

Greetings::Fate Greetings::mail_one(smtp::Session& session, const std::string& full_name, const std::string& email,
                                    int tries) {
  rate_.take();
  if (reports_.in_flight) reports_.in_flight(1);
  const smtp::Delivery delivery = deliver_greeting(session, mail_, full_name, email);
  if (reports_.in_flight) reports_.in_flight(-1);
  if (!delivery.accepted && delivery.may_retry && tries < part_.retries) {
    log::err(retry_line(delivery, tries + 1, retry_wait(tries + 1)));
    return Fate::again;
  }
  log::out(outcome_line(delivery));
  return delivery.accepted ? Fate::sent : Fate::failed;
}

void Greetings::mail_pages(const RunKey& run, Round& round) {
  // One dialogue: a session kept from mail to mail (and page to page) up to its share, ended when no page is left.
  smtp::Session session(mail_.relay, part_.mails_per_connection);
  struct Ending {
    smtp::Session& session;
    ~Ending() { session.end(); }
  } ending{session};
  auto stop_on = [&](const std::string& text) {
    round.failed_on_database = true;
    if (!round.stop.exchange(true)) print_failure(text);
  };
  // What a mail did is recorded before anything else happens: a record that fails stops the round and is tried
  // again until the database takes it, so that no mail a relay took is left for a later claim to send again.
  // Gives up after a lease, when the page is another instance's to claim anyway.
  auto recorded = [&](auto write) -> std::optional<std::decay_t<decltype(*write())>> {
    const auto until = std::chrono::steady_clock::now() + part_.lease;
    for (;;) {
      auto written = write();
      if (written) return *written;
      stop_on(written.error());
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  while (!round.stop && !stopping_) {
    Result<std::optional<PageClaim>> claimed =
        claim_page(db_, run, self_, part_.lease, part_.stillness(), part_.shares_pages());
    if (!claimed) return stop_on(claimed.error());
    if (!*claimed) return;
    const PageClaim& page = **claimed;
    if (page.former && part_.shares_pages()) {
      log::out(name_of(run) + " taken over from instance " + *page.former + ", resuming after consumer " +
               std::to_string(page.resumes_after) + ".\n");
      if (Result<void> noted = note_handover(db_, run, *page.former); !noted) return stop_on(noted.error());
    }
    Result<std::vector<Addressee>> consumers = read_page(db_, pages_from_, page);
    if (!consumers) return stop_on(consumers.error());
    PageProgress pending{.done_through = page.resumes_after};
    bool lost = false;
    for (const Addressee& a : *consumers) {
      if (round.stop || stopping_) return;  // the page stays held, its progress recorded, until it is let go of
      ++pending.walked;
      pending.done_through = a.id;
      if (a.email.empty()) continue;
      const Fate fate = mail_one(session, a.full_name, a.email, 0);
      if (fate != Fate::again) {
        ++(fate == Fate::sent ? pending.sent : pending.failed);
        ++(fate == Fate::sent ? round.sent : round.failed);
      }
      const std::optional<bool> ours =
          fate == Fate::again ? recorded([&] {
            return record_retry(db_, run, self_, page.page, pending, Retry{a.id, 1, retry_wait(1)});
          })
                              : recorded([&] { return record_progress(db_, run, self_, page.page, pending); });
      if (!ours) return;
      if (!*ours) {
        lost = true;
        break;
      }
      pending = PageProgress{.done_through = a.id};
    }
    pending.done_through = page.last_id;
    // Mails refused for now are tried again once due, the page let go meanwhile: a wait holds no dialogue.
    bool parked = false;
    if (!lost && part_.retries > 0) {
      if (std::optional<bool> ours = recorded([&] { return record_progress(db_, run, self_, page.page, pending); });
          !ours)
        return;
      else
        lost = !*ours;
      pending = PageProgress{.done_through = page.last_id};
      std::optional<std::vector<Addressee>> whole;
      while (!lost && !parked) {
        Result<PageRetries> waiting = page_retries(db_, run, page.page);
        if (!waiting) return stop_on(waiting.error());
        if (waiting->due.empty() && !waiting->later) break;
        if (waiting->due.empty()) {
          std::optional<bool> ours = recorded([&] { return park_page(db_, run, self_, page.page); });
          if (!ours) return;
          lost = !*ours;
          parked = true;
          break;
        }
        if (!whole) {
          Result<std::vector<Addressee>> read =
              read_page(db_, pages_from_,
                        PageClaim{.resumes_after = page.first_id - 1, .last_id = page.last_id,
                                  .first_id = page.first_id, .consumers = page.consumers});
          if (!read) return stop_on(read.error());
          whole = std::move(*read);
        }
        for (const Retry& due : waiting->due) {
          if (round.stop || stopping_) return;
          auto found = std::find_if(whole->begin(), whole->end(), [&](const Addressee& a) { return a.id == due.consumer; });
          // A consumer gone since its first try is mailed no more; it counts as failed.
          const Fate fate = found == whole->end() || found->email.empty()
                                ? Fate::failed
                                : mail_one(session, found->full_name, found->email, due.tries);
          if (fate != Fate::again) ++(fate == Fate::sent ? round.sent : round.failed);
          const std::optional<bool> ours =
              fate == Fate::again ? recorded([&] {
                return record_retry(db_, run, self_, page.page, pending,
                                    Retry{due.consumer, due.tries + 1, retry_wait(due.tries + 1)});
              })
                                  : recorded([&] {
                                      return settle_retry(db_, run, self_, page.page, due.consumer, fate == Fate::sent);
                                    });
          if (!ours) return;
          if (!*ours) {
            lost = true;
            break;
          }
        }
      }
    }
    if (!lost && !parked) {
      const std::optional<PageEnd> ended = recorded([&] { return end_page(db_, run, self_, page.page, pending); });
      if (!ended) return;
      lost = !ended->ours;
      if (ended->run_ended) round.run_ended = true;
    }
    if (lost)
      log::out(name_of(run) + ": another instance took over the consumers after " +
               std::to_string(pending.done_through) + "; they are not mailed here.\n");
  }
}

}  // namespace selatan::nightly
