// A seeded random interleaving over one thread's connections: many coroutines send queries that succeed or fail,
// while backends are terminated now and then. Every query must come back exactly once with its own outcome: its
// own rows, its own error, or the error of a lost connection; nothing mixed up, lost or left hanging.
#include "platform/pg/connection_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "loop.hpp"
#include "platform/orm/values.hpp"
#include "platform/pg/texts.hpp"

using namespace selatan;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::any_io_executor;

namespace {

constexpr int workers = 25, queries_each = 20, queries = workers * queries_each;
constexpr int terminations = 4;

// What a query is meant to do: give `rows` rows carrying its id, or fail with a text naming its id.
struct Plan {
  bool fails = false;
  int rows = 0;
  std::chrono::milliseconds pause{0};  // before it is sent
};

struct Seen {
  int times = 0;  // outcomes handed back
  bool ok = false;
  std::string error;
  std::vector<std::pair<int64_t, int64_t>> rows;  // (id, g)
  std::string pid;
};

std::vector<Plan> plans(std::mt19937& random) {
  std::vector<Plan> out(queries);
  for (auto& p : out) {
    p.fails = std::uniform_int_distribution(0, 4)(random) == 0;
    p.rows = std::uniform_int_distribution(0, 6)(random);
    p.pause = std::chrono::milliseconds(std::uniform_int_distribution(0, 3)(random));
  }
  return out;
}

std::string own_error(int id) {
  return "ERROR: invalid input syntax for type integer: \"bad-" + std::to_string(id) + "\" (SQLSTATE 22P02)";
}

bool lost_connection(const std::string& error) {
  for (const char* sign : {"terminating connection due to administrator command", "server closed the connection",
                           "the connection to the server was lost"})
    if (error.find(sign) != std::string::npos) return true;
  return false;
}

// What the coroutines share: the connections, the admin connection that ends backends, and the progress.
struct Shared {
  pg::ConnectionSet& set;
  pg::AsyncConnection& admin;
  int started = 0;
  int terminating = 0;
  int terminated = 0;
  std::string last_backend;  // the backend of the last row read
};

// Ends a backend that has just served a row, while the other coroutines go on sending.
awaitable<void> terminate(Shared& run, std::string pid) {
  ++run.terminating;
  const orm::Params params{orm::Param{pid, orm::oid::int8}};
  const pg::RowHandler on_row = [&](const orm::PgResult& row) {
    run.terminated += row.value(0, 0) == std::string_view("\1", 1);
  };
  auto r = co_await run.admin.query("SELECT pg_terminate_backend($1::int4)", params, on_row);
  EXPECT_TRUE(r.ok()) << r.error();
  --run.terminating;
}

awaitable<void> send_one(Shared& run, int id, const Plan& plan, Seen& seen) {
  co_await tests::sleep_for(plan.pause);
  if (++run.started % (queries / (terminations + 1)) == 0 && run.started < queries && !run.last_backend.empty())
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, terminate(run, run.last_backend),
                          boost::asio::detached);
  Result<void> r = Failure{};
  if (plan.fails) {
    const orm::Params params{orm::Param{"bad-" + std::to_string(id)}};
    r = co_await run.set.query("SELECT CAST($1 AS int4)", params, tests::no_rows);
  } else {
    const char* sql = "SELECT $1::int8, g::int8, pg_backend_pid()::text FROM generate_series(1, $2::int4) g";
    const orm::Params params{orm::Param{std::to_string(id), orm::oid::int8},
                             orm::Param{std::to_string(plan.rows), orm::oid::int8}};
    const pg::RowHandler on_row = [&](const orm::PgResult& row) {
      seen.rows.emplace_back(orm::detail::big_endian(row.value(0, 0)), orm::detail::big_endian(row.value(0, 1)));
      seen.pid = run.last_backend = std::string(row.value(0, 2));
    };
    r = co_await run.set.query(sql, params, on_row);
  }
  ++seen.times;
  seen.ok = r.ok();
  if (!r) seen.error = r.error();
}

}  // namespace

TEST(PipelineProperty, EveryQueryGetsExactlyItsOwnOutcome) {
  const unsigned seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<Plan> planned = plans(random);
  std::vector<Seen> seen(queries);
  int terminated = 0;
  tests::FreshDatabase db;
  tests::run_loop([&](any_io_executor ex) -> awaitable<void> {
    pg::ConnectionSet set(ex, tests::settings_for(db, 20s), 2);
    auto admin = pg::AsyncConnection::make(ex, tests::settings_for(db));
    EXPECT_TRUE((co_await admin->connect()).ok());
    Shared run{set, *admin};
    int done = 0;
    for (int w = 0; w < workers; ++w) {
      auto worker = [&, w]() -> awaitable<void> {
        for (int i = 0; i < queries_each; ++i) {
          const int id = w * queries_each + i;
          co_await send_one(run, id, planned[id], seen[id]);
        }
        ++done;
      };
      boost::asio::co_spawn(ex, worker, boost::asio::detached);
    }
    while (done < workers || run.terminating > 0) co_await tests::sleep_for(1ms);
    terminated = run.terminated;
    set.close();
    admin->close();
  });

  std::set<std::string> backends;
  int lost = 0;
  for (int id = 0; id < queries; ++id) {
    const Plan& p = planned[id];
    const Seen& s = seen[id];
    ASSERT_EQ(s.times, 1) << "query " << id;
    for (const auto& row : s.rows) EXPECT_EQ(row.first, id) << "a row of another query came to query " << id;
    if (!s.ok && lost_connection(s.error)) {
      ++lost;
      continue;
    }
    if (p.fails) {
      EXPECT_EQ(s.ok ? "ok" : s.error, own_error(id)) << "query " << id;
      continue;
    }
    EXPECT_TRUE(s.ok) << "query " << id << ": " << s.error;
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (int g = 1; g <= p.rows; ++g) expected.emplace_back(id, g);
    EXPECT_EQ(s.rows, expected) << "query " << id;
    if (!s.pid.empty()) backends.insert(s.pid);
  }
  EXPECT_GT(terminated, 0);
  // Backends were ended while queries kept coming: the set went on over new connections.
  EXPECT_GT(backends.size(), 2u) << "terminated " << terminated << ", lost " << lost;
  RecordProperty("lost_to_terminations", lost);
}
