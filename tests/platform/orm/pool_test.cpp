// The connection pool under concurrent use against a real PostgreSQL: its bound, reuse, broken connections.
#include "platform/orm/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/database.hpp"

using namespace selatan;

TEST(Pool, NeverOpensMoreThanItsBoundAndReusesConnections) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo(), 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          auto conn = pool.acquire();
          conn->exec("SELECT pg_sleep(0.001)");
        } catch (const orm::Error&) {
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

TEST(Pool, DropsAConnectionTheServerEndedAndConnectsAgain) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo(), 1);
  std::string pid;
  {
    auto conn = pool.acquire();
    pid = std::string(conn->exec("SELECT pg_backend_pid()").value(0, 0));
  }
  db.sql("SELECT pg_terminate_backend(" + pid + ")");
  {
    auto conn = pool.acquire();
    EXPECT_THROW(conn->exec("SELECT 1"), orm::Error);  // nothing is retried
  }
  auto conn = pool.acquire();
  EXPECT_NE(std::string(conn->exec("SELECT pg_backend_pid()").value(0, 0)), pid);
}

TEST(Pool, FailsWithTheClientsTextAndFreesItsPlaceWhenConnectingFails) {
  tests::FreshDatabase db;
  orm::Pool pool(db.conninfo() + " port=1", 1);
  for (int i = 0; i < 2; ++i) {
    try {
      pool.acquire();
      FAIL() << "connected";
    } catch (const orm::Error& e) {
      EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
  }
}
