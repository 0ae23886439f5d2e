// A PostgreSQL primary and a synchronous standby of the test's own (initdb, then pg_basebackup -R -X stream), on
// free loopback ports, in a temporary folder removed at the end: a test may stop the primary at once and promote
// the standby, which it must never do to the shared server. Every statement either server runs is in its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace selatan::tests {

class OwnCluster {
 public:
  // Both servers running, the standby streaming and synchronous: a commit is answered once the standby has
  // applied it (visible to its readers). apply_delay: how long the standby waits before it applies a commit, so
  // that the primary's commits spend that long committed but unanswered. Throws with the failed step's output
  // when a step fails.
  explicit OwnCluster(std::chrono::milliseconds apply_delay = {});
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  static constexpr const char* password = "own-cluster-secret";
  uint16_t primary_port() const { return primary_port_; }
  uint16_t standby_port() const { return standby_port_; }

  // Runs SQL as postgres on the server of the port, in the database; the first value of the first row. Throws
  // when it fails.
  std::string sql(uint16_t port, const std::string& statement, const std::string& database = "postgres") const;

  // pg_ctl stop -m immediate: the primary's processes end without a checkpoint, its clients' connections break.
  void stop_primary_immediately();
  // pg_ctl promote -w: once it returns, the standby takes writes; its commits no longer wait for a standby.
  void promote_standby();
  // pg_ctl stop -m fast of the standby.
  void stop_standby();
  // What the server wrote to its log so far.
  std::string primary_log() const;
  std::string standby_log() const;

 private:
  // Runs the PostgreSQL program as the postgres user; throws with its output when it fails.
  void as_postgres(const std::string& program, const std::vector<std::string>& args) const;
  void pg_ctl(const std::filesystem::path& data, const std::string& action, const std::string& extra = "") const;

  std::filesystem::path folder_;
  uint16_t primary_port_ = 0, standby_port_ = 0;
  bool primary_running_ = false, standby_running_ = false;
};

}  // namespace selatan::tests
