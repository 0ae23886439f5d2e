// The audit events over real HTTP against the service and a real PostgreSQL: one event per write and export, with
// who asked (a named credential, or anonymous), what, the reply's status, its request id and the client's address;
// none for reads, refusals or writes that found no row; and an event that cannot be written changes no reply.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;

namespace {

// The events in the order written, one line each: actor|method|path|status|request_id|client.
std::string events(const FreshDatabase& db) {
  return db.sql("SELECT coalesce(string_agg(actor || '|' || method || '|' || path || '|' || status || '|' || "
                "request_id || '|' || client, E'\\n' ORDER BY id), '') FROM audit_events");
}

std::string count_of(const FreshDatabase& db, const std::string& where) {
  return db.sql("SELECT count(*) FROM audit_events WHERE " + where);
}

// A credentials file with one line, in a folder of its own, removed with it.
class OneCredential {
 public:
  OneCredential(const std::string& name, const std::string& token) {
    char folder[] = "/tmp/selatan-audit-XXXXXX";
    folder_ = mkdtemp(folder);
    const auto ran =
        run({"/bin/sh", "-c", "printf %s \"$T\" | sha256sum"}, {{"T", token}, {"PATH", "/usr/bin:/bin"}});
    std::ofstream(path()) << name << " read,write " << ran.out.substr(0, 64) << "\n";
  }
  ~OneCredential() { std::filesystem::remove_all(folder_); }
  std::string path() const { return (folder_ / "tokens").string(); }

 private:
  std::filesystem::path folder_;
};

void add_rows(const FreshDatabase& db) {
  db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
         "created_date, updated_date) VALUES (50, 1, 'K-50', 1, 1, 1, 1, 'old', now(), now())");
  db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
         "VALUES (50, 1, 1, 1, now(), now())");
}

struct Asked {
  const char* method;
  const char* target;
  std::string body;  // none when empty
  int status;
  bool event;  // whether it leaves an event
};

// Every database write that stored its row leaves one event; reads, a body the check refuses and an update of no
// row leave none.
const std::vector<Asked> requests = {
    {"POST", "/transaksi/", contract_body(), 200, true},
    {"PUT", "/transaksi/50", contract_body(), 200, true},
    {"POST", "/transaksidetails/", instalment_body(), 200, true},
    {"PUT", "/transaksidetails/50", instalment_body(), 200, true},
    {"PUT", "/transaksi/77", contract_body(), 404, false},
    {"POST", "/transaksi/", "{", 200, false},  // the check's text, answered 200 as it always was: nothing written
    {"GET", "/transaksi/", "", 200, false},
    {"GET", "/transaksi/50", "", 200, false},
    {"GET", "/transaksidetails/", "", 200, false},
    {"GET", "/konsumen/", "", 200, false},
    {"HEAD", "/konsumen/", "", 200, false},
};

}  // namespace

TEST(AuditEvents, EachDatabaseWriteAnswered200HasOneEventWithItsColumnsAndReadsHaveNone) {
  OneCredential credential("loader", "l-token");
  struct Setup {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* actor;
  };
  for (const Setup& setup :
       {Setup{"no credential configured", {}, {}, "anonymous"},
        Setup{"a named credential", {{"API_TOKENS_FILE", credential.path()}}, {{"Authorization", "Bearer l-token"}},
              "loader"}}) {
    SCOPED_TRACE(setup.name);
    Service s({.env = setup.env});
    add_rows(s.db);
    std::string expected;
    for (const Asked& a : requests) {
      const auto body = a.body.empty() ? std::nullopt : std::optional<std::string_view>(a.body);
      auto reply = s.request(a.method, a.target, setup.headers, body);
      ASSERT_TRUE(reply) << a.method << " " << a.target;
      ASSERT_EQ(reply->status, a.status) << a.method << " " << a.target << ": " << reply->body;
      if (!a.event) continue;
      const std::string id = reply->header("X-Request-Id");
      EXPECT_FALSE(id.empty()) << a.method << " " << a.target;
      if (!expected.empty()) expected += "\n";
      expected += std::string(setup.actor) + "|" + a.method + "|" + a.target + "|200|" + id + "|127.0.0.1";
    }
    EXPECT_EQ(events(s.db), expected);
    // Each event's time is its write's: between the first write and now.
    EXPECT_EQ(count_of(s.db, "at > now() - interval '1 minute' AND at <= now()"), "4");
  }
}

TEST(AuditEvents, AnExportHasAnEventWithItsReplysStatus) {
  Service s;
  (void)add_konsumen(s.db, "full_name, nik, date_birth", "'Ani', '3175', '1990-05-17'");
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  std::string expected;
  for (const Case& c : {Case{"GET", "/konsumen_excel/report", 200}, Case{"HEAD", "/konsumen_excel/report", 200},
                        Case{"GET", "/konsumen_excel/a%2Fb", 400}}) {
    auto reply = s.request(c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    ASSERT_EQ(reply->status, c.status) << c.method << " " << c.target;
    if (c.status != 200) continue;  // a refused name never reaches the export
    if (!expected.empty()) expected += "\n";
    expected += std::string("anonymous|") + c.method + "|" + c.target + "|200|" + reply->header("X-Request-Id") +
                "|127.0.0.1";
  }
  EXPECT_EQ(events(s.db), expected);
}

// A consumer write that the broker does not take is answered 500, and its event says so.
TEST(AuditEvents, AConsumerWriteThatFailsHasAnEventWithItsStatus) {
  Service s({.env = {{"AMQP_URL", "amqp://guest:guest@127.0.0.1:1/"}}});
  std::string expected;
  for (const char* target : {"/konsumen/", "/konsumen/3"}) {
    const char* method = std::string(target) == "/konsumen/" ? "POST" : "PUT";
    auto reply = s.request(method, target, {}, konsumen_body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 500);
    if (!expected.empty()) expected += "\n";
    expected += std::string("anonymous|") + method + "|" + target + "|500|" + reply->header("X-Request-Id") +
                "|127.0.0.1";
  }
  EXPECT_EQ(events(s.db), expected);
}

// Without its table, an export's event cannot be written: the reply is the same byte for byte, and stderr tells.
TEST(AuditEvents, AnEventThatCannotBeWrittenChangesNoReplyAndIsToldOnStderr) {
  Service s;
  (void)add_konsumen(s.db, "full_name, nik, date_birth", "'Ani', '3175', '1990-05-17'");
  auto before = s.request("GET", "/konsumen_excel/same");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);
  s.db.sql("ALTER TABLE audit_events RENAME TO audit_events_gone");
  auto after = s.request("GET", "/konsumen_excel/same");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, before->body);
  auto without_id = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "X-Request-Id" || h.first == "Date"; });
    return headers;
  };
  EXPECT_EQ(without_id(after->headers), without_id(before->headers));
  s.process().signal(SIGTERM);
  const auto ended = s.process().finish();
  const std::string told = "selatan: GET /konsumen_excel/same audit event not written: database: ";
  const auto at = ended.err.find(told);
  ASSERT_NE(at, std::string::npos) << ended.err;
  EXPECT_NE(ended.err.substr(at, ended.err.find('\n', at) - at).find("\"audit_events\" does not exist"),
            std::string::npos)
      << ended.err;
}
