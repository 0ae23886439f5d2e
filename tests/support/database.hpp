// A fresh PostgreSQL database per test on the test cluster (DB_HOST, DB_PORT, DB_USER, DB_PASSWORD from the
// environment), dropped again at the end.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace selatan::tests {

class FreshDatabase {
 public:
  FreshDatabase();
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The connection text of this database.
  std::string conninfo() const;
  // The settings for a service process that works on this database.
  std::map<std::string, std::string> service_env() const;
  // Runs SQL on this database (or on "postgres" when admin is true); returns the first value of the first row.
  std::string sql(const std::string& statement, bool admin = false) const;

 private:
  std::string name_;
};

// Holds an exclusive lock on a table of the database for a span, on a connection of its own: made once the lock
// is held, ended once it is let go.
class TableLock {
 public:
  TableLock(const FreshDatabase& db, const std::string& table, std::chrono::milliseconds span);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::thread holder_;
};

// Fails the test with a clear message when the test cluster's settings are missing.
std::string test_setting(const char* name);

}  // namespace selatan::tests
