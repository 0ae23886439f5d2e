// The schema lock and the statements that wait for their locks in tries.
#include "platform/orm/schema_lock.hpp"

#include <algorithm>
#include <thread>

#include "platform/log/lines.hpp"

namespace selatan::orm {
namespace {

// The advisory lock's key, the same in every process of this system: "selatan" in ASCII.
constexpr long long schema_lock_key = 0x73656c6174616e;

const std::string take_statement = "SELECT pg_advisory_lock(" + std::to_string(schema_lock_key) + ")";
const std::string let_go_statement = "SELECT pg_advisory_unlock(" + std::to_string(schema_lock_key) + ")";
constexpr std::string_view held_elsewhere = "the schema change of another process";

std::string waits_line(std::string_view what, int next_try, std::chrono::milliseconds pause) {
  return "selatan: a schema change waits for " + std::string(what) + "; try " + std::to_string(next_try) + " in " +
         std::to_string(pause.count()) + " ms\n";
}

}  // namespace

bool lock_timed_out(std::string_view failure) { return failure.find("(SQLSTATE 55P03)") != std::string_view::npos; }

PgResult SchemaLock::exec(std::string_view sql, std::string_view what) {
  std::chrono::milliseconds pause = waits_.first_pause;
  for (int tries = 1;; ++tries) {
    try {
      return c_.exec(sql);
    } catch (const Error& e) {
      if (!lock_timed_out(e.what())) throw;
    }
    // Nothing of this statement is queued on the server now: the readers behind it go on during the pause.
    log::err(waits_line(what, tries + 1, pause));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, waits_.longest_pause);
  }
}

Result<PgResult> SchemaLock::run(std::string_view sql, std::string_view what) {
  try {
    return exec(sql, what);
  } catch (const Error& e) {
    return fail(e.what());
  }
}

Result<void> take_schema_lock(SchemaLock& lock) {
  const std::string timeout = "SET lock_timeout = " + std::to_string(lock.waits_.lock_timeout.count());
  if (Result<PgResult> set = lock.c_.run(timeout); !set) return set.failure();
  if (Result<PgResult> taken = lock.run(take_statement, held_elsewhere); !taken) {
    (void)lock.c_.run("RESET lock_timeout");
    return taken.failure();
  }
  return {};
}

void let_schema_lock_go(SchemaLock& lock) {
  (void)lock.connection().run(let_go_statement);
  (void)lock.connection().run("RESET lock_timeout");
}

}  // namespace selatan::orm
