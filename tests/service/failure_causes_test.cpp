// The cause of every "Error" (500) on stderr, over real HTTP against the service: a read, a listing, a write and an
// export whose table is gone, writes against a database that refuses connections, a broker that does not listen,
// an export folder that is missing or is a file. Each writes one line naming the method, the route's template, the
// kind and the failed part's own text, never a password, and is counted by route and kind. Under a stream of
// failures at most ten lines a second are written, and the rest are told of by their number.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/service.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

// The broker's password in its URI; no broker listens on port 1.
const std::string broker_password = "br0ker-s3cret-not-guest";
const std::string closed_broker = "amqp://guest:" + broker_password + "@127.0.0.1:1/";

const std::string konsumen_body =
    R"({"Email":"budi@example.test","Nik":"3174","Full_name":"Budi","Legal_name":"Budi","Place_birth":"Jakarta",)"
    R"("Date_birth":"1990-05-17","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";
const std::string contract_body =
    R"({"Id_konsumen":1,"No_kontrak":"K-1","Otr":20000000,"Admin_fee":300000,"Jml_cicilan":24,"Jml_bunga":3,)"
    R"("Nama_aset":"Mobil"})";
const std::string instalment_body = R"({"Id_Transaksi":5,"Bulan":3,"Cicilan":1500000})";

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

}  // namespace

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
      {"POST", "/transaksi/", &contract_body, [](Service& s) { rename_table(s, "transaksis"); }, "/transaksi/",
       "database", R"(ERROR: relation "transaksis" does not exist \(SQLSTATE 42P01\))"},
      {"PUT", "/transaksi/1", &contract_body, refuse_connections, "/transaksi/:id", "database", refused},
      {"POST", "/transaksidetails/", &instalment_body, refuse_connections, "/transaksidetails/", "database", refused},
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
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("selatan: ") + c.method + " " + c.route +
                                                      " failed: " + c.kind + ": " + c.cause)))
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
