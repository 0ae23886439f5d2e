// Fresh databases on the test cluster.
#include "support/database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace selatan::tests {

// An empty variable counts as missing too, so no caller gets an empty host, port or password.
std::string test_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test, which starts "
                                                 "the test services");
  return v;
}

namespace {

std::string conninfo_for(const std::string& db) {
  return "host=" + test_setting("DB_HOST") + " port=" + test_setting("DB_PORT") + " user=" + test_setting("DB_USER") +
         " password=" + test_setting("DB_PASSWORD") + " dbname=" + db;
}

// Opens a connection for this one statement and closes it on both the failing and the normal path.
// Gives the first value of the first row, or an empty string when there are no rows or the value
// is NULL.
std::string exec(const std::string& conninfo, const std::string& statement) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("test database: " + e);
  }
  PGresult* r = PQexec(c, statement.c_str());
  auto st = PQresultStatus(r);
  std::string value;
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) throw std::runtime_error("test SQL failed: " + error);
  return value;
}

}  // namespace

FreshDatabase::FreshDatabase() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the databases within one:
  // process 4711 makes selatan_t4711_0, then selatan_t4711_1.
  name_ = "selatan_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // An earlier process with the same id may have left this name behind. DROP and CREATE go in
  // separate calls, because PostgreSQL refuses both inside the single transaction it makes of a
  // multi-statement text.
  exec(conninfo_for("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  exec(conninfo_for("postgres"), "CREATE DATABASE " + name_);
}

FreshDatabase::~FreshDatabase() {
  try {
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail. A
    // throw out of the destructor would end the test process, so errors are swallowed.
    exec(conninfo_for("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

std::string FreshDatabase::conninfo() const { return conninfo_for(name_); }

std::map<std::string, std::string> FreshDatabase::service_env() const {
  return {{"DB_HOST", test_setting("DB_HOST")},
          {"DB_PORT", test_setting("DB_PORT")},
          {"DB_USER", test_setting("DB_USER")},
          {"DB_PASSWORD", test_setting("DB_PASSWORD")},
          {"DB_NAME", name_},
          {"HTTP_ADDR", "off"},
          {"AMQP_URL", test_setting("AMQP_URL")},
          // No relay listens here and the schedule never comes due, unless a test says otherwise.
          {"SMTP_HOST", "127.0.0.1"},
          {"SMTP_PORT", "1"},
          {"SMTP_USER", "0123456789abcd"},
          {"SMTP_PASSWORD", "fedcba98765432"},
          {"MAIL_FROM", "noreply@selatan.test"},
          {"NOTIFY_SCHEDULE", "0 0 30 2 *"}};
}

std::string FreshDatabase::sql(const std::string& statement, bool admin) const {
  return exec(conninfo_for(admin ? "postgres" : name_), statement);
}

TableLock::TableLock(const FreshDatabase& db, const std::string& table, std::chrono::milliseconds span)
    : holder_([&db, table, span] {
        // All four statements go in one call on one connection, which sleeps with the lock held:
        // 1500 ms becomes pg_sleep(1.500000).
        db.sql("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(" +
               std::to_string(span.count() / 1000.0) + "); COMMIT");
      }) {
  while (db.sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = '" + table +
                "' AND l.mode = 'AccessExclusiveLock' AND l.granted") != "1")
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits out the rest of the span; the lock is not cut short.
TableLock::~TableLock() { holder_.join(); }

}  // namespace selatan::tests
