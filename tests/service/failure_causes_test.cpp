// Failed requests over real HTTP against the service. Every route that queries the database answers "Error" (500)
// when its query fails, whether its tables are gone or the database refuses connections. The cause of every
// "Error" on stderr: a read, a listing, a write and an export whose table is gone, writes against a database that
// refuses connections, a broker that does not listen, an export folder that is missing or is a file. Each writes
// one line naming the method, the route's template, the kind and the failed part's own text, never a password,
// and is counted by route and kind. Under a stream of failures at most ten lines a second are written, and the
// rest are told of by their number. A write whose fate nobody can tell (the database frozen past its deadline)
// is "Error" with 504, and told and counted the same way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "service/routes.hpp"
#include "support/freeze.hpp"
#include "support/service.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

// The broker's password in its URI; no broker listens on port 1.
const std::string broker_password = "br0ker-s3cret-not-guest";
const std::string closed_broker = "amqp://guest:" + broker_password + "@127.0.0.1:1/";

const std::string contract = contract_body();
const std::string instalment = instalment_body();

// The value of the sample whose name and labels are exactly `series`, or -1 when there is none.
double sample(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size())
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + start.size()));
  return -1;
}

// The failures counted under the route and the kind, once at least `least` show (a reply is counted once its last
// byte has gone, so a scrape may come just before), or what shows after 5 s.
double failures_counted(const Service& s, const std::string& route, const std::string& kind, double least) {
  const std::string series = "selatan_http_failures_total{kind=\"" + kind + "\",route=\"" + route + "\"}";
  const auto until = std::chrono::steady_clock::now() + 5s;
  double counted = -1;
  do {
    auto scraped = s.request("GET", "/metrics");
    if (scraped) counted = sample(scraped->body, series);
  } while (counted < least && std::chrono::steady_clock::now() < until && (std::this_thread::sleep_for(20ms), true));
  return counted;
}

// The lines that tell a failure's cause.
std::vector<std::string> failure_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::regex line(R"((^|\n)(selatan: \S+ \S+ failed: [^\n]*))");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back((*it)[2]);
  return lines;
}

void rename_table(Service& s, const std::string& table) { s.db.sql("ALTER TABLE " + table + " RENAME TO gone"); }

// The database lets no new connection in and ends those of the service: it is out of reach from now on.
void refuse_connections(Service& s) {
  s.db.sql("ALTER DATABASE " + s.db.name() + " ALLOW_CONNECTIONS false", true);
  s.db.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + s.db.name() + "'",
           true);
}

const char* const tables[] = {"konsumens", "transaksis", "transaksi_details"};

// The routes of the service's route table that never query the database, and why.
struct Excluded {
  std::string_view method, pattern, reason;
};
const Excluded no_query[] = {
    {"PUT", "/konsumen/:id", "a consumer write goes to the broker"},
    {"POST", "/konsumen/", "a consumer write goes to the broker"},
    {"GET", "/healthz", "answers without the database"},
    {"GET", "/readyz", "answers 503 with the database's state (operations/probes_test.cpp)"},
    {"GET", "/metrics", "answers without the database"},
    {"GET", "/openapi.json", "answers without the database"},
};

// A request of a route: its pattern's parameters filled in, and a body that passes the checks for a write.
struct RouteRequest {
  std::string method, target;
  std::optional<std::string> body;
};

// The request of a route that queries the database; a failure names a route this table cannot fill in yet.
std::optional<RouteRequest> request_of(const selatan::api::RoutePattern& route) {
  const std::map<std::string, std::string> values = {{":id", "7"}, {":filename", "report"}};
  const std::map<std::string, std::string> bodies = {{"transaksi", contract}, {"transaksidetails", instalment}};
  RouteRequest out{std::string(route.method), std::string(route.pattern), std::nullopt};
  for (const auto& [name, value] : values)
    for (std::size_t at; (at = out.target.find(name)) != std::string::npos;) out.target.replace(at, name.size(), value);
  if (out.target.find(':') != std::string::npos) {
    ADD_FAILURE() << "no value for a parameter of " << route.pattern;
    return std::nullopt;
  }
  const std::string resource = out.target.substr(1, out.target.find('/', 1) - 1);
  if (out.method == "POST" || out.method == "PUT") {
    if (!bodies.contains(resource)) {
      ADD_FAILURE() << "no body for " << route.method << " " << route.pattern;
      return std::nullopt;
    }
    out.body = bodies.at(resource);
  }
  return out;
}

// Every route of the service's route table but those excluded; each exclusion must name a route of the table.
std::vector<RouteRequest> database_routes() {
  const auto routes = selatan::service::route_patterns();
  for (const Excluded& e : no_query)
    EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                            [&](const auto& r) { return r.method == e.method && r.pattern == e.pattern; }))
        << e.method << " " << e.pattern << " is excluded but not served";
  std::vector<RouteRequest> out;
  for (const auto& route : routes) {
    const bool excluded = std::any_of(std::begin(no_query), std::end(no_query), [&](const Excluded& e) {
      return route.method == e.method && route.pattern == e.pattern;
    });
    if (excluded) continue;
    if (auto request = request_of(route)) out.push_back(*std::move(request));
  }
  return out;
}

// Every row of the three tables, as text.
std::string contents(const Service& s) {
  std::string out;
  for (const char* table : tables)
    out += s.db.sql(std::string("SELECT string_agg(t::text, ';' ORDER BY id) FROM ") + table + " t") + "\n";
  return out;
}

}  // namespace

TEST(FailureCauses, EveryRouteThatQueriesTheDatabaseAnswersError500WhenItsQueryFails) {
  const std::vector<RouteRequest> routes = database_routes();
  ASSERT_FALSE(routes.empty());
  struct Breakage {
    const char* name;
    std::function<void(Service&)> breaks, mends;
  } breakages[] = {
      {"the tables renamed away",
       [](Service& s) {
         for (const std::string table : tables) s.db.sql("ALTER TABLE " + table + " RENAME TO " + table + "_away");
       },
       [](Service& s) {
         for (const std::string table : tables) s.db.sql("ALTER TABLE " + table + "_away RENAME TO " + table);
       }},
      {"a database that refuses connections", refuse_connections,
       [](Service& s) { s.db.sql("ALTER DATABASE " + s.db.name() + " ALLOW_CONNECTIONS true", true); }},
  };
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(b.name);
    Service service;
    add_konsumen(service.db, "id, nik, date_birth", "3, '3174', '1990-05-17'");
    service.db.sql("INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, "
                   "nama_aset, created_date, updated_date) VALUES (7, 3, 'K-7', 1, 1, 1, 1, 'Motor', now(), now())");
    service.db.sql("INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
                   "VALUES (7, 7, 1, 1, now(), now())");
    // Every read answers first, so that the I/O threads hold live connections when the database goes.
    for (const RouteRequest& r : routes) {
      if (r.body) continue;
      auto reply = service.request(r.method, r.target);
      ASSERT_TRUE(reply) << r.method << " " << r.target;
      ASSERT_EQ(reply->status, 200) << r.method << " " << r.target;
    }
    const std::string before = contents(service);
    b.breaks(service);
    // All at once: a read waits for the database a few seconds before it gives up.
    std::vector<std::future<std::optional<selatan::web::test::HttpReply>>> replies;
    for (const RouteRequest& r : routes)
      replies.push_back(
          std::async(std::launch::async, [&] { return service.request(r.method, r.target, {}, r.body); }));
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const auto reply = replies[i].get();
      const std::string what = routes[i].method + " " + routes[i].target;
      ASSERT_TRUE(reply) << what;
      EXPECT_EQ(reply->status, 500) << what;
      EXPECT_EQ(reply->body, "\"Error\"") << what;
    }
    b.mends(service);
    EXPECT_EQ(contents(service), before);
  }
}

TEST(FailureCauses, EachErrorWritesItsCauseOnStderrWithoutAPassword) {
  // A write fails on the connection the database ended; a read is sent again on a new one, which is refused.
  const char* refused = R"(.*(terminating connection due to administrator command \(SQLSTATE 57P01\)|)"
                        R"(database "selatan_t\w+" is not currently accepting connections))";
  struct Case {
    const char* method;
    const char* target;
    const std::string* body;  // none for a read
    std::function<void(Service&)> breaks;
    const char* route;
    const char* kind;
    const char* cause;  // the failed part's text, a regular expression
  } cases[] = {
      {"GET", "/konsumen/7", nullptr, [](Service& s) { rename_table(s, "konsumens"); }, "/konsumen/:id", "database",
       R"(ERROR: relation "konsumens" does not exist \(SQLSTATE 42P01\))"},
      {"GET", "/transaksidetails/7", nullptr, [](Service& s) { rename_table(s, "transaksi_details"); },
       "/transaksidetails/:id", "database", R"(ERROR: relation "transaksi_details" does not exist \(SQLSTATE 42P01\))"},
      {"GET", "/transaksi/konsumen/7", nullptr, refuse_connections, "/transaksi/konsumen/:id", "database",
       refused},
      {"POST", "/transaksi/", &contract, [](Service& s) { rename_table(s, "transaksis"); }, "/transaksi/",
       "database", R"(ERROR: relation "transaksis" does not exist \(SQLSTATE 42P01\))"},
      {"PUT", "/transaksi/1", &contract, refuse_connections, "/transaksi/:id", "database", refused},
      {"POST", "/transaksidetails/", &instalment, refuse_connections, "/transaksidetails/", "database", refused},
      {"GET", "/konsumen_excel/report", nullptr, [](Service& s) { rename_table(s, "konsumens"); },
       "/konsumen_excel/:filename", "database", R"(ERROR: relation "konsumens" does not exist \(SQLSTATE 42P01\))"},
      {"POST", "/konsumen/", &konsumen_body, nullptr, "/konsumen/", "broker",
       R"(cannot connect to the broker at 127\.0\.0\.1:1: Connection refused)"},
      {"PUT", "/konsumen/3", &konsumen_body, nullptr, "/konsumen/:id", "broker",
       R"(cannot connect to the broker at 127\.0\.0\.1:1: Connection refused)"},
      {"GET", "/konsumen_excel/report", nullptr, [](Service& s) { std::filesystem::remove(s.folder() / "static/excel"); },
       "/konsumen_excel/:filename", "file", R"(open static/excel/report\.xlsx: no such file or directory)"},
      {"GET", "/konsumen_excel/report", nullptr,
       [](Service& s) {
         std::filesystem::remove(s.folder() / "static/excel");
         std::ofstream(s.folder() / "static/excel") << "a file where the folder should be";
       },
       "/konsumen_excel/:filename", "file", R"(open static/excel/report\.xlsx: not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + ", " + c.kind);
    Service service({.env = {{"AMQP_URL", closed_broker}, {"DB_STATEMENT_TIMEOUT", "2"}}});
    if (c.breaks) c.breaks(service);
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    auto reply = service.request(c.method, c.target, {}, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "\"Error\"");
    EXPECT_EQ(failures_counted(service, c.route, c.kind, 1), 1);

    service.process().signal(SIGTERM);
    const auto result = service.process().finish();
    const auto lines = failure_lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // The line names the request by the id its reply carried (new ones are hexadecimal, no pattern's characters).
    ASSERT_EQ(reply->header("X-Request-Id").size(), 32u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("selatan: ") + c.method + " " + c.route +
                                                      " failed: " + c.kind + ": " + c.cause + " \\(request " +
                                                      reply->header("X-Request-Id") + "\\)")))
        << lines[0];
    for (const std::string& password : {test_setting("DB_PASSWORD"), broker_password}) {
      EXPECT_EQ(result.err.find(password), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find(password), std::string::npos) << result.out;
    }
  }
}

// Eight clients read a consumer whose table is gone for three seconds: every failure is counted, at most ten lines
// a second name one, and the lines that tell what was left out account for all the others.
TEST(FailureCauses, AStreamOfFailuresWritesAtMostTenLinesASecondAndCountsTheRest) {
  Service service;
  rename_table(service, "konsumens");
  std::atomic<int> failures{0}, others{0};
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + 3s;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto reply = service.request("GET", "/konsumen/1");
        ++(reply && reply->status == 500 ? failures : others);
      }
    });
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(others, 0);
  EXPECT_EQ(failures_counted(service, "/konsumen/:id", "database", failures), failures);
  std::this_thread::sleep_for(2500ms);  // the last second's failures left out are told of

  service.process().signal(SIGTERM);
  const auto result = service.process().finish();
  const int written = static_cast<int>(failure_lines(result.err).size());
  int left_out = 0;
  std::regex told(R"((^|\n)selatan: (\d+) more failures? not shown\n)");
  for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), told); it != std::sregex_iterator(); ++it)
    left_out += std::stoi((*it)[2]);
  // Each window of lines opens with a failure and lasts a second.
  const int windows = static_cast<int>(seconds) + 1;
  EXPECT_LE(written, 10 * windows) << failures << " failures in " << seconds << " s";
  EXPECT_GE(written, 10);
  EXPECT_GT(left_out, 0) << failures << " failures in " << seconds << " s";
  EXPECT_EQ(written + left_out, failures);
}

// The database frozen (every backend of its database stopped with SIGSTOP) through the writes' deadline of 1 s,
// the drain after their cancel and the verdict's tries: each write whose fate nobody can tell is "Error" with
// 504, its cause on stderr ("the write's outcome is unknown: ...") and counted as the database's failure; every
// write answered 500 is not stored and every 200 is (a 504 may have been stored or not), for contracts and
// instalments, inserted and updated.
TEST(FailureCauses, AWriteWhoseOutcomeIsUnknownIs504AndEvery500IsNotStored) {
  Service service({.env = {{"DB_STATEMENT_TIMEOUT", "1"}}});
  service.db.sql(
      "INSERT INTO transaksis (id, id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset, "
      "created_date, updated_date) SELECT i, 1, 'K-' || i, 1, 1, 1, 1, 'old', now(), now() "
      "FROM generate_series(1001, 1002) i; "
      "INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date) "
      "SELECT i, 1001, 1, 100, now(), now() FROM generate_series(1001, 1002) i");
  auto contract_named = [](const std::string& name) {
    return R"({"Id_konsumen":1,"No_kontrak":")" + name +
           R"(","Otr":20000000,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,"Nama_aset":"Mobil"})";
  };
  auto instalment_of = [](int cicilan) {
    return R"({"Id_Transaksi":1001,"Bulan":1,"Cicilan":)" + std::to_string(cicilan) + "}";
  };
  struct Write {
    std::string method, target, route, body, stored;  // stored: SQL that counts the row the write makes
  };
  std::vector<Write> writes;
  for (int k = 0; k < 2; ++k) {
    const std::string id = std::to_string(1001 + k), n = std::to_string(k);
    writes.push_back({"POST", "/transaksi/", "/transaksi/", contract_named("K-NEW-" + n),
                      "SELECT count(*) FROM transaksis WHERE no_kontrak = 'K-NEW-" + n + "'"});
    writes.push_back({"PUT", "/transaksi/" + id, "/transaksi/:id", contract_named("K-PUT-" + n),
                      "SELECT count(*) FROM transaksis WHERE id = " + id + " AND no_kontrak = 'K-PUT-" + n + "'"});
    writes.push_back({"POST", "/transaksidetails/", "/transaksidetails/", instalment_of(5000 + k),
                      "SELECT count(*) FROM transaksi_details WHERE cicilan = " + std::to_string(5000 + k)});
    writes.push_back({"PUT", "/transaksidetails/" + id, "/transaksidetails/:id", instalment_of(6000 + k),
                      "SELECT count(*) FROM transaksi_details WHERE id = " + id +
                          " AND cicilan = " + std::to_string(6000 + k)});
  }
  const int count = static_cast<int>(writes.size());
  // As many writes at once on a locked table first, so that each thread has as many connections open.
  {
    TableLock lock(service.db, "transaksis", 500ms);
    std::vector<std::thread> warming;
    for (int i = 0; i < count; ++i)
      warming.emplace_back([&, i] {
        (void)service.request("POST", "/transaksi/", {}, contract_named("K-W" + std::to_string(i)));
      });
    for (auto& t : warming) t.join();
  }
  std::map<std::string, double> failed_before;
  if (auto scraped = service.request("GET", "/metrics"))
    for (const Write& w : writes)
      failed_before[w.route] = std::max(
          0.0, sample(scraped->body, "selatan_http_failures_total{kind=\"database\",route=\"" + w.route + "\"}"));

  std::vector<std::optional<selatan::web::test::HttpReply>> replies(count);
  {
    Freeze freeze(service.db);
    std::vector<std::thread> writers;
    for (int i = 0; i < count; ++i)
      writers.emplace_back([&, i] {
        selatan::web::test::Connection c(service.port(), 60s);
        if (c.send(selatan::web::test::request_text(writes[i].method, writes[i].target, {}, writes[i].body)))
          replies[i] = c.read_reply();
      });
    for (auto& t : writers) t.join();
    EXPECT_GT(freeze.stopped(), 0u);
  }
  int unknown = 0;
  std::map<std::string, double> failed;
  for (int i = 0; i < count; ++i) {
    const Write& w = writes[i];
    SCOPED_TRACE(w.method + " " + w.target);
    ASSERT_TRUE(replies[i]);
    const int status = replies[i]->status;
    ASSERT_TRUE(status == 200 || status == 500 || status == 504) << status << " " << replies[i]->body;
    if (status != 200) {
      EXPECT_EQ(replies[i]->body, "\"Error\"");
      ++failed[w.route];
    }
    if (status == 504) {
      ++unknown;
      continue;  // stored or not
    }
    EXPECT_EQ(service.db.sql(w.stored), status == 200 ? "1" : "0") << "answered " << status;
  }
  EXPECT_GT(unknown, 0) << "no write outlived the freeze unanswered";
  for (const auto& [route, n] : failed)
    EXPECT_EQ(failures_counted(service, route, "database", failed_before[route] + n), failed_before[route] + n)
        << route;

  service.process().signal(SIGTERM);
  const auto result = service.process().finish();
  int told_unknown = 0;
  for (const std::string& line : failure_lines(result.err))
    if (line.find(" failed: database: the write's outcome is unknown: ") != std::string::npos) ++told_unknown;
  EXPECT_GE(told_unknown, 1) << result.err;
  EXPECT_LE(told_unknown, unknown) << result.err;  // a write answered 500 never says so
}
