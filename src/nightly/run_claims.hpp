// Which instance holds a nightly run, decided in the database itself, and the run's row.
//
// Every instance that fires for an activation tries to insert the run's row, keyed by the job and the
// activation's instant (the instant its schedule names, not its clock's reading, so clocks that disagree claim
// the same row). The one whose insert lands holds the run: in the same transaction it cuts the consumers into
// pages (run_pages.hpp) and notes their number. The holder's heartbeat stays fresh while it lives; once it is
// older than the lease, any instance that watches the run takes it over, and an instance under the holder's own
// name (a restarted process) takes it as soon as that heartbeat has stood still for two beats: a live process
// under the same name (two started with one INSTANCE_NAME) keeps its run. A holder that stops on a signal lets
// go of its run and its pages, and the first instance that watches it takes it over at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nightly/participant.hpp"
#include "nightly/run_key.hpp"
#include "platform/orm/database.hpp"
#include "platform/orm/model.hpp"
#include "platform/result/result.hpp"

namespace selatan::nightly {

struct Claim {
  bool ours = false;
  std::string holder;                 // the instance that holds the run
  std::optional<std::string> unread;  // ours, but the consumers could not be read: the database's text
};

// Claims the activation for this process, cutting `consumers`' rows into pages, or tells which instance holds
// it. A claim whose pages cannot be made still lands: the run is ended at once as one that read no consumer.
// Fails with the database's text.
Result<Claim> claim_run(const orm::Database& db, const RunKey& run, const Participant& self,
                        const orm::ModelInfo& consumers);

// The run as a watcher sees it: ended (or gone), and who holds it; how far it has come over all instances.
struct RunState {
  bool ended = false;
  bool ours = false;  // held by this process
  std::string holder;
  std::int64_t consumers_total = 0;
  std::int64_t consumers_done = 0;
  std::int64_t retries_waiting = 0;  // the run's mails waiting to be tried again
  std::string heartbeat;  // the holder's last, as the database writes it: a live holder's moves
};
Result<RunState> run_state(const orm::Database& db, const RunKey& run, const Participant& self);

// Keeps this process's hold on the run and its pages fresh, and gives the run's state.
Result<RunState> beat(const orm::Database& db, const RunKey& run, const Participant& self);

// A run taken over from a holder that stopped: who held it, and after which consumer id its mails resume.
struct Takeover {
  std::string former;
  std::int64_t resumes_after = 0;
};
// Takes the run over when its holder let go of it, when its heartbeat is older than `lease`, or when the holder
// bears this process's name and its heartbeat is older than `stillness`; nothing when it is ended, ours
// already, or held by a live holder.
Result<std::optional<Takeover>> take_over_run(const orm::Database& db, const RunKey& run, const Participant& self,
                                              std::chrono::milliseconds lease, std::chrono::milliseconds stillness);

// Lets go of the run (when this process holds it) and of the pages this process holds, their progress kept, so
// that another instance takes them at once; gives whether it held the run.
Result<bool> let_go_of_run(const orm::Database& db, const RunKey& run, const Participant& self);

// Notes on the run's row that a share of it (a page) was taken over from `former`.
Result<void> note_handover(const orm::Database& db, const RunKey& run, const std::string& former);

// The activations of `job` of the last day that no instance has ended, oldest first; none while the tables do
// not stand (they are never made here).
Result<std::vector<std::chrono::sys_seconds>> unfinished_runs(const orm::Database& db, const std::string& job);

// The lease as a statement's interval parameter.
orm::Param lease_param(std::chrono::milliseconds lease);

}  // namespace selatan::nightly
