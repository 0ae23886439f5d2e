// Several instances of the service started at the same moment on one database: an empty one, one older than the
// records, and one whose table a long read holds. Each must start, each table and column be made once (no
// statement of theirs fails on the server but a lock wait that they say they make), each report tell what that
// instance saw, and the ordinary reads of the table go on while they wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "service/schema_text.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

constexpr int fleet_size = 4;
const std::string serving = "[I]  http server Running on http://127.0.0.1:";
const std::regex wait_line(R"(^selatan: a schema change waits for (table `[a-z_]+`|the schema change of another )"
                           R"(process); try \d+ in \d+ ms$)");

const std::string skipped =
    "table `konsumens` already exists, skip\n"
    "table `transaksis` already exists, skip\n"
    "table `transaksi_details` already exists, skip\n";

std::string indented(const std::string& statement) {
  std::string out = "    ";
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

const std::string created = "create table `konsumens` \n" + indented(konsumens_statement) + "\n\n" +
                            "create table `transaksis` \n" + indented(transaksis_statement) + "\n\n" +
                            "create table `transaksi_details` \n" + indented(transaksi_details_statement) + "\n\n";

// What an older konsumens (without salary and foto_selfie) gets.
const std::string upgraded =
    "table `konsumens` already exists, skip\n"
    "add column `selatan/models.Konsumens.Konsumen.Salary` for table `konsumens`\n"
    "    ALTER TABLE \"konsumens\" ADD COLUMN \"salary\" integer NOT NULL  DEFAULT 0 \n"
    "add column `selatan/models.Konsumens.Konsumen.Foto_selfie` for table `konsumens`\n"
    "    ALTER TABLE \"konsumens\" ADD COLUMN \"foto_selfie\" text NOT NULL  DEFAULT '' \n"
    "table `transaksis` already exists, skip\n"
    "table `transaksi_details` already exists, skip\n";

// The schema report of one start: the lines between the debug line and the serving line.
std::string report_of(const std::string& out) {
  const auto begin = out.find("Filters init... \n");
  const auto end = out.find(serving);
  if (begin == std::string::npos || end == std::string::npos) return "(no report in: " + out + ")";
  const auto from = begin + std::string("Filters init... \n").size();
  return out.substr(from, out.rfind('\n', end) + 1 - from);
}

// How many lines of stderr say what a schema change waits for; any other line fails the test.
int wait_lines(const std::string& err) {
  int n = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, wait_line)) << line;
    ++n;
  }
  return n;
}

// What the instances of one start gave: each one's report and its lines on stderr.
struct FleetStart {
  std::vector<std::string> reports;
  std::vector<std::string> errs;
  int waits = 0;
};

// Starts the instances so that they all begin in the same 10 ms (each waits for a file to appear before it
// execs the service), waits until each serves, then stops them all.
FleetStart start_together(const FreshDatabase& db, const std::function<void()>& meanwhile = {}) {
  char folder_name[] = "/tmp/selatan-fleet-XXXXXX";
  const std::filesystem::path folder = mkdtemp(folder_name);
  const std::string go = (folder / "go").string();
  auto env = db.service_env();
  env["HTTP_ADDR"] = "127.0.0.1:0";
  std::vector<std::unique_ptr<Child>> fleet;
  for (int i = 0; i < fleet_size; ++i)
    fleet.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do /bin/sleep 0.01; done; exec \"$0\"",
                                 service_binary(), go},
        env, folder.string()));
  std::this_thread::sleep_for(50ms);  // every shell is in its loop
  { std::ofstream touched(go); }
  if (meanwhile) meanwhile();
  FleetStart start;
  for (auto& instance : fleet) EXPECT_TRUE(instance->wait_for_out(serving, 20s)) << instance->out() << instance->err();
  for (auto& instance : fleet) instance->signal(SIGTERM);
  for (auto& instance : fleet) {
    Outcome outcome = instance->finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    start.reports.push_back(report_of(outcome.out));
    start.errs.push_back(outcome.err);
    start.waits += wait_lines(outcome.err);
  }
  std::filesystem::remove_all(folder);
  return start;
}

// Expects one report to be `maker` and every other one to be the three lines of tables found complete.
void expect_one_maker(const FleetStart& start, const std::string& maker) {
  int makers = 0;
  for (const auto& report : start.reports) {
    if (report == maker) ++makers;
    else EXPECT_EQ(report, skipped);
  }
  EXPECT_EQ(makers, 1);
}

// The transactions of the database that the server rolled back so far, once every session but this one has
// ended (a session's counts reach the statistics when it ends).
long rolled_back(const FreshDatabase& db) {
  for (int i = 0; i < 500 && db.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                    "pid <> pg_backend_pid()") != "0";
       ++i)
    std::this_thread::sleep_for(10ms);
  return std::stol(db.sql("SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()"));
}

const std::string every_table = "konsumens, transaksis, transaksi_details, audit_events, idempotency_keys";

std::string columns_of(const FreshDatabase& db, const std::string& table) {
  return db.sql("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                "WHERE table_name = '" + table + "'");
}

void make_older_tables(const FreshDatabase& db) {
  db.sql("DROP TABLE IF EXISTS " + every_table);
  db.sql(std::string(konsumens_statement) + transaksis_statement + transaksi_details_statement);
  db.sql("ALTER TABLE konsumens DROP COLUMN salary, DROP COLUMN foto_selfie");
  db.sql("INSERT INTO konsumens (email, date_birth, created_date, updated_date) VALUES ('a@b.co', '1990-05-17', "
         "now(), now())");
}

}  // namespace

TEST(FleetStart, FourInstancesOnAnEmptyDatabaseMakeEachTableOnceTenTimesOver) {
  FreshDatabase db;
  const long before = rolled_back(db);
  int waits = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    db.sql("DROP TABLE IF EXISTS " + every_table);
    FleetStart start = start_together(db);
    expect_one_maker(start, created);
    waits += start.waits;
    EXPECT_EQ(db.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "5");
    EXPECT_EQ(db.sql("SELECT count(*) FROM pg_indexes WHERE tablename = 'idempotency_keys'"), "3");
  }
  // A statement that lost a race for a table or a column would have been rolled back; a lock wait is the one
  // rollback allowed, and each is said on stderr.
  EXPECT_EQ(rolled_back(db) - before, waits);
}

TEST(FleetStart, FourInstancesOnAnOlderDatabaseAddEachColumnOnceTenTimesOver) {
  FreshDatabase db;
  int waits = 0;
  long rollbacks = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    make_older_tables(db);
    const long before = rolled_back(db);
    FleetStart start = start_together(db);
    rollbacks += rolled_back(db) - before;
    expect_one_maker(start, upgraded);
    waits += start.waits;
    EXPECT_EQ(columns_of(db, "konsumens"),
              "id,email,nik,full_name,legal_name,place_birth,foto_ktp,date_birth,created_date,updated_date,salary,"
              "foto_selfie");
    EXPECT_EQ(db.sql("SELECT salary || '/' || foto_selfie || '/' || email FROM konsumens"), "0//a@b.co");
  }
  EXPECT_EQ(rollbacks, waits);
}

// A long read of konsumens (as pg_dump or an export holds) while four instances start that each want to add its
// columns: they wait for it in short tries, saying so, and the ordinary reads of konsumens go on meanwhile.
TEST(FleetStart, InstancesWaitingBehindALongReadLetTheOrdinaryReadsGoOn) {
  FreshDatabase db;
  make_older_tables(db);
  const long before = rolled_back(db);
  std::atomic<bool> long_read_over = false;
  std::thread long_read([&] {
    db.sql("SELECT count(*), pg_sleep(3) FROM konsumens");
    long_read_over = true;
  });
  while (db.sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(3)%' AND state = 'active' AND "
                "pid <> pg_backend_pid()") != "1")
    std::this_thread::sleep_for(5ms);
  int reads = 0;
  std::vector<std::string> failed_reads;
  FleetStart start = start_together(db, [&] {
    // Reads with a deadline of 1.5 s, one every 100 ms, for as long as the long read lasts.
    while (!long_read_over) {
      try {
        db.sql("SET statement_timeout = 1500; SELECT count(*) FROM konsumens WHERE id > 0");
        ++reads;
      } catch (const std::exception& e) {
        failed_reads.push_back(e.what());
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  long_read.join();
  EXPECT_TRUE(failed_reads.empty()) << failed_reads.size() << " reads failed, the first: " << failed_reads[0];
  EXPECT_GE(reads, 10);
  expect_one_maker(start, upgraded);
  int waits_for_konsumens = 0;
  for (const auto& err : start.errs) waits_for_konsumens += std::regex_search(err, std::regex("waits for table `konsumens`"));
  EXPECT_EQ(waits_for_konsumens, 1) << "the instance that adds the columns says what it waits for";
  EXPECT_EQ(rolled_back(db) - before, start.waits);
  EXPECT_EQ(db.sql("SELECT salary || '/' || foto_selfie FROM konsumens"), "0/");
}
