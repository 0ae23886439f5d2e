// The connection pool under concurrent use against a real PostgreSQL: its bound, reuse, broken connections.
#include "platform/orm/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/database.hpp"

using namespace selatan;

namespace {

// Waits until the server has ended that backend.
void wait_until_gone(tests::FreshDatabase& db, const std::string& pid) {
  // pg_terminate_backend only signals the backend, so its row can stay in pg_stat_activity for a
  // while after the call returns.
  while (db.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0")
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// Eight threads make 160 acquisitions between them. The final count of exactly 3 shows both that
// the bound held and that connections were reused.
TEST(Pool, NeverOpensMoreThanItsBoundAndReusesConnections) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo(), 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          // The handle lives for one pass of the loop, so its place is free again before the
          // thread asks for the next one.
          auto conn = pool.acquire();
          conn->exec("SELECT pg_sleep(0.001)");
        } catch (const orm::Error&) {
          // An exception leaving a thread function would end the whole process, so failures are
          // counted here and checked after the joins.
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Only this pool's connections count: every one of them is idle in the pool now.
  EXPECT_EQ(db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() +
                   "' AND pid <> pg_backend_pid()"),
            "3");
}

TEST(Pool, ReplacesAnIdleConnectionTheServerEndedBeforeUsingIt) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo(), 2);
  std::string first, second;
  {
    // Both handles are held at once, which forces the pool to open two connections; taken in turn,
    // they could share one.
    auto a = pool.acquire();
    auto b = pool.acquire();
    first = std::string(a->exec("SELECT pg_backend_pid()").value(0, 0));
    second = std::string(b->exec("SELECT pg_backend_pid()").value(0, 0));
  }
  // Both end while idle, as in a database restart with no traffic meanwhile.
  db.sql("SELECT pg_terminate_backend(" + first + "), pg_terminate_backend(" + second + ")");
  wait_until_gone(db, first);
  wait_until_gone(db, second);
  for (int i = 0; i < 3; ++i) {
    // Each pass gives its connection back before the next, so one replacement serves all three and
    // the count below is 1, not 2.
    auto conn = pool.acquire();
    std::string pid(conn->exec("SELECT pg_backend_pid()").value(0, 0));
    EXPECT_NE(pid, first);
    EXPECT_NE(pid, second);
  }
  EXPECT_EQ(db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db.name() +
                   "' AND pid <> pg_backend_pid()"),
            "1");
}

TEST(Pool, NeverSendsAgainAStatementTheServerReceived) {
  tests::FreshDatabase db;
  db.sql("CREATE TABLE runs (n int)");
  orm::Pool pool(db.conninfo(), 1);
  std::string pid;
  {
    // The scope returns the connection before the next acquire, which the bound of 1 could not
    // serve otherwise.
    auto conn = pool.acquire();
    pid = std::string(conn->exec("SELECT pg_backend_pid()").value(0, 0));
  }
  std::thread ender([&] {
    // Waiting for the active state makes sure the server has the INSERT before its backend is
    // ended; pg_sleep(5) leaves time for that.
    while (db.sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state = 'active'") != "1")
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    db.sql("SELECT pg_terminate_backend(" + pid + ")");
  });
  {
    auto conn = pool.acquire();
    EXPECT_THROW(conn->exec("INSERT INTO runs SELECT 1 FROM pg_sleep(5)"), orm::Error);
  }
  ender.join();
  // The ended INSERT was rolled back, so a row here could only come from sending it a second time.
  EXPECT_EQ(db.sql("SELECT count(*) FROM runs"), "0");
  auto conn = pool.acquire();
  EXPECT_NE(std::string(conn->exec("SELECT pg_backend_pid()").value(0, 0)), pid);
}

TEST(Pool, FailsWithTheClientsTextAndFreesItsPlaceWhenConnectingFails) {
  tests::FreshDatabase db;
  // For a repeated keyword libpq takes the last value, so this port replaces an earlier one.
  orm::Pool pool(db.conninfo() + " port=1", 1);
  // With a bound of 1, the second pass reaches the connect error only if the first failure gave
  // its place back.
  for (int i = 0; i < 2; ++i) {
    try {
      pool.acquire();
      FAIL() << "connected";
    } catch (const orm::Error& e) {
      EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
  }
}

// The notices of the pool's connections go where it is told, the connection that was idle when it was told
// included, and none reaches stderr.
TEST(Pool, SendsTheNoticesOfItsConnectionsWhereItIsTold) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo(), 2);
  { auto idle = pool.acquire(); }  // open before the pool is told
  std::vector<std::string> notices;
  std::mutex lock;
  pool.set_notices([&](std::string_view message) {
    std::lock_guard hold(lock);
    notices.emplace_back(message);
  });
  {
    auto first = pool.acquire();
    auto second = pool.acquire();  // a new one
    for (auto* c : {&first, &second}) {
      auto r = (*c)->run("DO $$ BEGIN RAISE NOTICE 'told'; RAISE WARNING 'warned'; END $$");
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"NOTICE:  told\n", "WARNING:  warned\n", "NOTICE:  told\n",
                                               "WARNING:  warned\n"}));
}
