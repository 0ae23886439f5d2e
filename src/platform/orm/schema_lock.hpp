// Schema changes made one at a time on a database, by however many processes start on it at once, and without
// stalling its readers: every change runs under one session-level advisory lock (a fixed key), and each statement
// that needs a table's lock waits for it only briefly (a short lock_timeout), then lets the readers queued behind
// it go on and tries again after a pause that grows. What a change waits for is said on stderr, once a try.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/orm/connection.hpp"
#include "platform/result/result.hpp"

namespace selatan::orm {

struct SchemaWaits {
  std::chrono::milliseconds lock_timeout{500};   // how long one try waits for a lock
  std::chrono::milliseconds first_pause{250};    // the pause after the first try that found the lock taken
  std::chrono::milliseconds longest_pause{2000}; // the pause doubles up to this
};

// The schema lock held on one connection; made by with_schema_lock.
class SchemaLock {
 public:
  SchemaLock(Connection& c, const SchemaWaits& waits) : c_(c), waits_(waits) {}

  // Runs one statement, trying it again while it fails for a lock it waited for too long; `what` names what it
  // waits for in the line on stderr ("table `konsumens`"). Throws Error like Connection::exec.
  PgResult exec(std::string_view sql, std::string_view what);
  // The same with its failure as a value.
  Result<PgResult> run(std::string_view sql, std::string_view what);
  Connection& connection() { return c_; }

 private:
  friend Result<void> take_schema_lock(SchemaLock&);
  Connection& c_;
  const SchemaWaits& waits_;
};

// Whether a failure is that of a statement that waited for a lock longer than lock_timeout.
bool lock_timed_out(std::string_view failure);

// Takes the lock (waiting for whichever process holds it, in tries), sets the short lock_timeout on c, runs
// work(SchemaLock&) and lets both go again, whatever work gave. A connection that breaks meanwhile lets the lock
// go with its session.
Result<void> take_schema_lock(SchemaLock& lock);
void let_schema_lock_go(SchemaLock& lock);

template <class Work>
auto with_schema_lock(Connection& c, Work&& work, const SchemaWaits& waits = {})
    -> decltype(work(std::declval<SchemaLock&>())) {
  SchemaLock lock(c, waits);
  if (Result<void> taken = take_schema_lock(lock); !taken) return taken.failure();
  struct Release {
    SchemaLock& lock;
    ~Release() { let_schema_lock_go(lock); }
  } release{lock};
  return work(lock);
}

}  // namespace selatan::orm
