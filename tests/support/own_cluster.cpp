// The tests' own primary and standby.
#include "support/own_cluster.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace selatan::tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* bin = "/usr/lib/postgresql/15/bin/";

// Nothing listens on the port and nothing can take it meanwhile: the ports are drawn below those the system hands
// out for connections.
bool port_free(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind fails while another socket holds the port on loopback. The probe never listens, and
  // it is closed before the answer is returned.
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return free;
}

uint16_t lowest_handed_out_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  range >> low;
  // A missing or unreadable file leaves 0 and so gives 32768. The bound of 2000 also keeps the
  // range in free_port from being empty: a low end of 1024 would ask for 1100 to 1023.
  return static_cast<uint16_t>(low > 2000 ? low : 32768);
}

// The caller passes a port it has already drawn but not yet opened, which port_free would still
// report as free. 0 excludes nothing, since draws start at 1100.
uint16_t free_port(uint16_t other) {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(1100, lowest_handed_out_port() - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<uint16_t>(pick(random));
    if (port != other && port_free(port)) return port;
  }
  throw std::runtime_error("no free port for the own cluster");
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps what initdb or pg_basebackup wrote. The temporary stream closes at the end of the
// statement, so a server started next reads the whole text.
void append(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

// Does nothing unless the tests run as root. PostgreSQL's servers refuse to run as root, so
// as_postgres then switches to the postgres user, who must own these files.
void give_to_postgres(const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  const passwd* user = getpwnam("postgres");
  if (!user) throw std::runtime_error("no postgres user");
  if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown " + path.string());
}

}  // namespace

// The order matters: the primary must be up before the base backup is taken from it, and the
// standby's own settings must be in place before it starts.
OwnCluster::OwnCluster(std::chrono::milliseconds apply_delay) {
  static int counter = 0;
  folder_ = std::filesystem::temp_directory_path() /
            ("selatan-cluster-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  give_to_postgres(folder_);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
  std::ofstream(folder_ / "password") << password << "\n";
  give_to_postgres(folder_ / "password");
  primary_port_ = free_port(0);
  standby_port_ = free_port(primary_port_);

  const auto primary = folder_ / "primary", standby = folder_ / "standby";
  // Trust on the local socket lets pg_basebackup connect below without a password, while sql()
  // comes over TCP and has to give it.
  as_postgres("initdb", {"-D", primary.string(), "-U", "postgres", "--pwfile=" + (folder_ / "password").string(),
                         "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--locale=C.UTF-8", "-N"});
  // The folder's own socket, loopback only; every statement logged; commits wait for the standby. fsync is off:
  // the servers' processes are stopped in the tests, never the machine, so what they wrote stays in its cache.
  append(primary / "postgresql.conf",
         "\nport = " + std::to_string(primary_port_) + "\nlisten_addresses = '127.0.0.1'\n"
         "unix_socket_directories = '" + folder_.string() + "'\nsynchronous_standby_names = '*'\nsynchronous_commit = remote_apply\n"
         "log_statement = 'all'\nfsync = off\nmax_connections = 60\nshared_buffers = 16MB\n");
  pg_ctl(primary, "start", "-l " + (folder_ / "primary.log").string());
  primary_running_ = true;
  // With -R the copy gets its standby signal file and the connection settings for following the
  // primary.
  as_postgres("pg_basebackup", {"-h", folder_.string(), "-p", std::to_string(primary_port_), "-U", "postgres", "-D",
                                standby.string(), "-R", "-X", "stream", "-c", "fast", "--no-sync"});
  // The copied postgresql.conf still names the primary's port. PostgreSQL reads
  // postgresql.auto.conf after it and the last value wins, so the standby gets its own. A delay
  // without a unit counts as milliseconds; with remote_apply, commits on the primary wait it out
  // too.
  append(standby / "postgresql.auto.conf", "port = " + std::to_string(standby_port_) + "\nrecovery_min_apply_delay = " +
                                               std::to_string(apply_delay.count()) + "\n");
  pg_ctl(standby, "start", "-l " + (folder_ / "standby.log").string());
  standby_running_ = true;
  // Only a read is used to poll: a writing commit would itself wait for the synchronous standby
  // that is still missing here.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       sql(primary_port_, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") != "1";) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the standby never became synchronous");
    std::this_thread::sleep_for(20ms);
  }
}

OwnCluster::~OwnCluster() {
  try {
    // Each server has its own try, so a failure with one still lets the other be stopped and the
    // folder removed. The flags skip a server a test has already stopped, for which pg_ctl would
    // fail.
    if (standby_running_) pg_ctl(folder_ / "standby", "stop", "-m immediate");
  } catch (...) {
  }
  try {
    if (primary_running_) pg_ctl(folder_ / "primary", "stop", "-m immediate");
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void OwnCluster::as_postgres(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"/sbin/runuser", "-u", "postgres", "--"};
  argv.push_back(bin + program);
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome done = run(argv, {}, 60s, "/");
  if (done.status != 0) throw std::runtime_error(program + " failed: " + done.out + done.err);
}

// With -w it returns only once the action is complete, or fails after 30 seconds, so callers may
// connect right after a start.
void OwnCluster::pg_ctl(const std::filesystem::path& data, const std::string& action, const std::string& extra) const {
  std::vector<std::string> args{"-D", data.string(), "-w", "-t", "30"};
  // Split at white space: "-m immediate" becomes two arguments. A path given here, such as the log
  // file's, must therefore contain no space.
  std::istringstream words(extra);
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back(action);
  as_postgres("pg_ctl", args);
}

// The port chooses the server. A writing statement on the primary returns only after the standby
// has applied it.
std::string OwnCluster::sql(uint16_t port, const std::string& statement, const std::string& database) const {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres password=" +
                               password + " dbname=" + database + " connect_timeout=5";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("own cluster: " + e);
  }
  PGresult* r = PQexec(c, statement.c_str());
  const auto status = PQresultStatus(r);
  std::string value;
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error("own cluster SQL: " + error);
  return value;
}

void OwnCluster::stop_primary_immediately() {
  // Immediate mode ends the server without a shutdown checkpoint, much like a crash. The flag is
  // cleared only after success, so that the destructor tries again if this throws.
  pg_ctl(folder_ / "primary", "stop", "-m immediate");
  primary_running_ = false;
}

void OwnCluster::promote_standby() {
  // The promoted server keeps its folder and its running flag, so the destructor still stops it as
  // the standby.
  pg_ctl(folder_ / "standby", "promote");
  // As a failover's tooling does: the new primary has no standby of its own, so its commits wait for none.
  sql(standby_port_, "ALTER SYSTEM SET synchronous_standby_names = ''");
  // ALTER SYSTEM only writes the setting to a file; the reload makes the running server take it
  // up. It may not run in a transaction block, hence two calls.
  sql(standby_port_, "SELECT pg_reload_conf()");
}

// While the primary still names '*' as its synchronous standbys, its writing commits wait from
// here on, as no standby is left to confirm them.
void OwnCluster::stop_standby() {
  pg_ctl(folder_ / "standby", "stop", "-m fast");
  standby_running_ = false;
}

// Since every statement is logged, the two logs show which server a statement reached. The file is
// read afresh on each call.
std::string OwnCluster::primary_log() const { return read_all(folder_ / "primary.log"); }
std::string OwnCluster::standby_log() const { return read_all(folder_ / "standby.log"); }

}  // namespace selatan::tests
