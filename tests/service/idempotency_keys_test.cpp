// Idempotency keys over real HTTP against the service and a real PostgreSQL: a keyed write sent again gets its first
// reply (Idempotent-Replayed: true) and writes nothing; the key under another request is refused (422), a malformed
// key too (400); twenty requests with one key at once write once; writes cut by a lock and their deadline, retried
// with their keys, land once each; keys past their retention are removed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;
namespace http = selatan::web::test;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers keyed(const std::string& key) { return {{"Idempotency-Key", key}}; }

// The four keyed routes: a write of each, on rows that exist.
struct Write {
  const char* method;
  const char* target;
  std::string body;
  const char* table;  // where it writes
};
const std::vector<Write> writes = {
    {"POST", "/transaksi/", contract_body(), "transaksis"},
    {"PUT", "/transaksi/50", contract_body(), "transaksis"},
    {"POST", "/transaksidetails/", instalment_body(), "transaksi_details"},
    {"PUT", "/transaksidetails/50", instalment_body(), "transaksi_details"},
};

void add_rows(const FreshDatabase& db) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (50, 1, 'K-50', 1, 1, 1, 1, 'old', now(), now())");
  db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
         "VALUES (50, 1, 1, 1, now(), now())");
}

// What the database holds: the rows of both tables (every column but the times), the audit events and the keys.
std::string ledger(const FreshDatabase& db) {
  return db.sql("SELECT (SELECT coalesce(string_agg(id || ',' || no_kontrak || ',' || otr || ',' || nama_aset, ';' "
                "ORDER BY id), '') FROM transaksis) || '|' || (SELECT coalesce(string_agg(id || ',' || id__transaksi "
                "|| ',' || cicilan, ';' ORDER BY id), '') FROM transaksi_details) || '|' || (SELECT count(*) FROM "
                "audit_events) || '|' || (SELECT count(*) FROM idempotency_keys)");
}

std::string count(const FreshDatabase& db, const std::string& query) { return db.sql("SELECT count(*) " + query); }

std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One request on a connection of its own, waiting up to 60 s for its reply; none when it did not come.
std::optional<http::HttpReply> ask(const Service& s, const std::string& method, const std::string& target,
                                   const Headers& headers, const std::string& body) {
  http::Connection c(s.port(), 60s);
  if (!c.send(http::request_text(method, target, headers, body))) return std::nullopt;
  return c.read_reply();
}

// A credentials file of named tokens, in a folder of its own, removed with it.
class Credentials {
 public:
  explicit Credentials(const std::vector<std::pair<std::string, std::string>>& named) {
    char folder[] = "/tmp/selatan-keys-XXXXXX";
    folder_ = mkdtemp(folder);
    std::ofstream file(path());
    for (const auto& [name, token] : named) {
      const auto ran =
          run({"/bin/sh", "-c", "printf %s \"$T\" | sha256sum"}, {{"T", token}, {"PATH", "/usr/bin:/bin"}});
      file << name << " read,write " << ran.out.substr(0, 64) << "\n";
    }
  }
  ~Credentials() { std::filesystem::remove_all(folder_); }
  std::string path() const { return (folder_ / "tokens").string(); }

 private:
  std::filesystem::path folder_;
};

}  // namespace

// Each keyed route: the first request writes and keeps its key with its reply; the same request again gets that
// reply byte for byte, marked as replayed, and the database is as it was.
TEST(IdempotencyKeys, ARetryGetsTheFirstReplyAndWritesNothing) {
  Service s;
  add_rows(s.db);
  for (const Write& w : writes) {
    SCOPED_TRACE(std::string(w.method) + " " + w.target);
    const std::string key = std::string("retry-") + w.method + w.target;
    auto first = s.request(w.method, w.target, keyed(key), w.body);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_FALSE(first->has("Idempotent-Replayed"));
    const std::string written = ledger(s.db);
    EXPECT_EQ(s.db.sql("SELECT actor || '|' || status || '|' || body || '|' || (at > now() - interval '1 minute') "
                       "FROM idempotency_keys WHERE key = '" + key + "'"),
              "anonymous|200|" + first->body + "|true");
    for (int again = 0; again < 2; ++again) {
      auto replayed = s.request(w.method, w.target, keyed(key), w.body);
      ASSERT_TRUE(replayed);
      EXPECT_EQ(replayed->status, first->status);
      EXPECT_EQ(replayed->body, first->body);
      EXPECT_EQ(replayed->header("Content-Type"), first->header("Content-Type"));
      EXPECT_EQ(replayed->header("Idempotent-Replayed"), "true");
      EXPECT_EQ(ledger(s.db), written);
    }
  }
  EXPECT_EQ(count(s.db, "FROM audit_events"), "4");
  EXPECT_EQ(count(s.db, "FROM idempotency_keys"), "4");
  // Without a key, the same request writes again, as it always did.
  auto unkeyed = s.request("POST", "/transaksi/", {}, contract_body());
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->status, 200);
  EXPECT_FALSE(unkeyed->has("Idempotent-Replayed"));
  EXPECT_EQ(count(s.db, "FROM transaksis"), "3");
}

// A key kept for one request, sent with another body, another route or another method: 422, nothing written. The
// same key under another credential is another key.
TEST(IdempotencyKeys, AKeyUnderAnotherRequestIsRefusedAndAnotherActorsKeyIsItsOwn) {
  Credentials credentials({{"ani", "ani-token"}, {"budi", "budi-token"}});
  Service s({.env = {{"API_TOKENS_FILE", credentials.path()}}});
  add_rows(s.db);
  Headers ani = {{"Authorization", "Bearer ani-token"}, {"Idempotency-Key", "used"}};
  auto first = s.request("POST", "/transaksi/", ani, contract_body());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string written = ledger(s.db);
  struct Other {
    const char* method;
    const char* target;
    std::string body;
  };
  for (const Other& o : {Other{"POST", "/transaksi/", contract_body("", "20000001")},
                         Other{"POST", "/transaksi/", contract_body() + " "},
                         Other{"PUT", "/transaksi/50", contract_body()},
                         Other{"POST", "/transaksidetails/", instalment_body()},
                         Other{"PUT", "/transaksidetails/50", instalment_body()}}) {
    SCOPED_TRACE(std::string(o.method) + " " + o.target + " " + o.body);
    auto refused = s.request(o.method, o.target, ani, o.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(refused->body, json_text("Idempotency-Key belongs to another request"));
    EXPECT_FALSE(refused->has("Idempotent-Replayed"));
    EXPECT_EQ(ledger(s.db), written);
  }
  // Budi's "used" is not Ani's: his write happens, and is kept under his name.
  Headers budi = {{"Authorization", "Bearer budi-token"}, {"Idempotency-Key", "used"}};
  auto his = s.request("PUT", "/transaksi/50", budi, contract_body());
  ASSERT_TRUE(his);
  EXPECT_EQ(his->status, 200);
  EXPECT_FALSE(his->has("Idempotent-Replayed"));
  EXPECT_EQ(s.db.sql("SELECT string_agg(actor, ',' ORDER BY actor) FROM idempotency_keys WHERE key = 'used'"),
            "ani,budi");
  EXPECT_EQ(count(s.db, "FROM audit_events"), "2");
}

// Twenty requests at once with one key: one write, and every reply is that write's. Also when they all wait on
// their table's lock first, so that, once it goes, the others find the key being kept by a write still in flight.
TEST(IdempotencyKeys, TwentyRequestsAtOnceWithOneKeyWriteOnce) {
  struct Case {
    Write write;
    bool locked;
  };
  for (const Case& c : {Case{writes[0], false}, Case{writes[2], false}, Case{writes[0], true}}) {
    const Write& w = c.write;
    SCOPED_TRACE(std::string(w.method) + " " + w.target + (c.locked ? ", the table locked" : ""));
    Service s;
    std::vector<std::optional<http::HttpReply>> replies(20);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    std::optional<TableLock> lock;
    if (c.locked) lock.emplace(s.db, w.table, 1500ms);
    for (int i = 0; i < 20; ++i)
      clients.emplace_back([&, i] {
        ++ready;
        while (ready < 20) std::this_thread::yield();
        replies[i] = ask(s, w.method, w.target, keyed("one-key"), w.body);
      });
    for (auto& client : clients) client.join();
    lock.reset();
    int replayed = 0;
    for (const auto& r : replies) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->body, json_text("Successfully save data"));
      replayed += r->header("Idempotent-Replayed") == "true";
    }
    EXPECT_EQ(replayed, 19);
    EXPECT_EQ(count(s.db, std::string("FROM ") + w.table), "1");
    EXPECT_EQ(count(s.db, "FROM audit_events"), "1");
    EXPECT_EQ(count(s.db, "FROM idempotency_keys"), "1");
  }
}

// A key that is not 1 to 255 visible ASCII characters is refused with 400 on every keyed route, and nothing is
// written; 255 of them are a key.
TEST(IdempotencyKeys, AMalformedKeyIsRefusedAndNothingIsWritten) {
  Service s;
  add_rows(s.db);
  const std::string written = ledger(s.db);
  struct Case {
    const char* name;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"empty", keyed("")},
      {"256 characters", keyed(std::string(256, 'k'))},
      {"a blank inside", keyed("two words")},
      {"a tab inside", keyed("two\twords")},
      {"a byte beyond ASCII", keyed("kunci-\xc3\xa9")},
      {"given twice", {{"Idempotency-Key", "a"}, {"Idempotency-Key", "b"}}},
  };
  for (const Write& w : writes)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.method) + " " + w.target + ": " + c.name);
      auto refused = s.request(w.method, w.target, c.headers, w.body);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 400);
      EXPECT_EQ(refused->body, json_text("Idempotency-Key must be 1 to 255 visible ASCII characters"));
      EXPECT_EQ(ledger(s.db), written);
    }
  auto longest = s.request("POST", "/transaksi/", keyed(std::string(254, 'k') + "~"), contract_body());
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->status, 200);
  EXPECT_EQ(count(s.db, "FROM idempotency_keys WHERE length(key) = 255"), "1");
}

// What was not written keeps no key: a body the checks refuse, an update of no row and a write the database
// refuses are answered as without a key, and the same key then writes.
TEST(IdempotencyKeys, ARefusedOrFailedWriteKeepsNoKey) {
  Service s;
  auto refused = s.request("POST", "/transaksi/", keyed("k1"), "{");
  ASSERT_TRUE(refused);
  auto unkeyed_refusal = s.request("POST", "/transaksi/", {}, "{");
  ASSERT_TRUE(unkeyed_refusal);
  EXPECT_EQ(refused->status, unkeyed_refusal->status);
  EXPECT_EQ(refused->body, unkeyed_refusal->body);
  auto missing = s.request("PUT", "/transaksi/77", keyed("k2"), contract_body());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  s.db.sql("ALTER TABLE transaksis RENAME TO transaksis_away");
  auto failed = s.request("POST", "/transaksi/", keyed("k3"), contract_body());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  s.db.sql("ALTER TABLE transaksis_away RENAME TO transaksis");
  EXPECT_EQ(count(s.db, "FROM idempotency_keys"), "0");
  for (const char* key : {"k1", "k3"}) {
    auto written = s.request("POST", "/transaksi/", keyed(key), contract_body());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200) << key;
    EXPECT_FALSE(written->has("Idempotent-Replayed")) << key;
  }
  EXPECT_EQ(count(s.db, "FROM transaksis"), "2");
  EXPECT_EQ(count(s.db, "FROM idempotency_keys"), "2");
}

// Writes on a locked table with a deadline of 1 s, each retried with its own key until it is answered 200: each
// lands exactly once, whatever its earlier tries were answered (500: not stored; or its commit, just as the lock
// went), and retries after the 200 replay it.
TEST(IdempotencyKeys, WritesCutByALockAndRetriedWithTheirKeysLandOnceEach) {
  Service s({.env = {{"DB_STATEMENT_TIMEOUT", "1"}}});
  add_rows(s.db);
  constexpr int count_of_writes = 16;
  std::vector<int> tries(count_of_writes), failures(count_of_writes);
  {
    TableLock lock(s.db, "transaksis", 2500ms);
    std::vector<std::thread> writers;
    for (int i = 0; i < count_of_writes; ++i)
      writers.emplace_back([&, i] {
        const bool update = i % 2;
        const std::string target = update ? "/transaksi/50" : "/transaksi/";
        const std::string body = contract_body("", std::to_string(1000 + i));
        for (tries[i] = 1; tries[i] <= 20; ++tries[i]) {
          auto reply = ask(s, update ? "PUT" : "POST", target, keyed("cut-" + std::to_string(i)), body);
          if (reply && reply->status == 200) break;
          failures[i] += reply && reply->status == 500;
        }
        // Once answered, it is replayed.
        auto again = ask(s, update ? "PUT" : "POST", target, keyed("cut-" + std::to_string(i)), body);
        if (!again || again->header("Idempotent-Replayed") != "true") failures[i] = -100;
      });
    for (auto& w : writers) w.join();
  }
  int answered_500 = 0;
  for (int i = 0; i < count_of_writes; ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    ASSERT_LE(tries[i], 20) << "never answered 200";
    ASSERT_GE(failures[i], 0) << "not replayed once answered";
    answered_500 += failures[i];
    EXPECT_EQ(count(s.db, "FROM idempotency_keys WHERE key = 'cut-" + std::to_string(i) + "'"), "1");
  }
  EXPECT_GT(answered_500, 0) << "no write was cut by the lock";
  EXPECT_EQ(count(s.db, "FROM idempotency_keys"), std::to_string(count_of_writes));
  EXPECT_EQ(count(s.db, "FROM audit_events"), std::to_string(count_of_writes));
  // Each insert is there once, with its own Otr; the updates wrote row 50 once each.
  for (int i = 0; i < count_of_writes; i += 2)
    EXPECT_EQ(count(s.db, "FROM transaksis WHERE otr = " + std::to_string(1000 + i)), "1") << "write " << i;
  EXPECT_EQ(count(s.db, "FROM transaksis"), std::to_string(1 + count_of_writes / 2));
  EXPECT_EQ(count(s.db, "FROM audit_events WHERE method = 'PUT'"), std::to_string(count_of_writes / 2));
}

// Keys kept longer than IDEMPOTENCY_RETENTION are removed by an instance that starts on the database (and every
// minute after); younger ones stay and still replay, and a removed key writes again.
TEST(IdempotencyKeys, KeysPastTheirRetentionAreRemoved) {
  Service first({.env = {{"IDEMPOTENCY_RETENTION", "2"}}});
  for (int i = 0; i < 6; ++i) {
    auto written = first.request("POST", "/transaksi/", keyed("old-" + std::to_string(i)), contract_body());
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status, 200);
  }
  // Two keys 3 hours old, two just under 2 hours, two new; and 2,500 more 3 hours old, removed in batches.
  first.db.sql("UPDATE idempotency_keys SET at = now() - interval '3 hours' WHERE key IN ('old-0', 'old-1')");
  first.db.sql("UPDATE idempotency_keys SET at = now() - interval '110 minutes' WHERE key IN ('old-2', 'old-3')");
  first.db.sql("INSERT INTO idempotency_keys (at, actor, key, fingerprint, status, body) SELECT now() - interval "
               "'3 hours', 'anonymous', 'bulk-' || i, '', 200, '' FROM generate_series(1, 2500) i");
  Service second({.env = {{"IDEMPOTENCY_RETENTION", "2"}, {"DB_NAME", first.db.name()}}});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (count(first.db, "FROM idempotency_keys") != "4" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.db.sql("SELECT string_agg(key, ',' ORDER BY key) FROM idempotency_keys"),
            "old-2,old-3,old-4,old-5");
  auto kept = first.request("POST", "/transaksi/", keyed("old-2"), contract_body());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->header("Idempotent-Replayed"), "true");
  auto removed = first.request("POST", "/transaksi/", keyed("old-0"), contract_body());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  EXPECT_FALSE(removed->has("Idempotent-Replayed"));
  EXPECT_EQ(count(first.db, "FROM transaksis"), "7");
}

// The API description shows the header, and its replies, on the four keyed routes only.
TEST(IdempotencyKeys, TheApiDescriptionShowsTheHeaderOnTheKeyedRoutesOnly) {
  Service s;
  const std::string doc = get_json(s, "/openapi.json");
  EXPECT_EQ(occurrences(doc, "(with Idempotent-Replayed: true)"), 4);
  for (const char* route : {"\"/transaksi/\"", "\"/transaksi/{id}\"", "\"/transaksidetails/\"",
                            "\"/transaksidetails/{id}\""}) {
    const auto at = doc.find(route);
    ASSERT_NE(at, std::string::npos) << route;
  }
  EXPECT_EQ(occurrences(doc, "Idempotency-Key belongs to another request"), 4);
}

