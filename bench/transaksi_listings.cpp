// The two big listings through the real service over loopback HTTP: GET /transaksidetails/ and GET /transaksi/
// over 10,000 consumers, 20,000 contracts and 200,000 instalments, each against a bare libpq fetch of the same
// queries in the same run. Prints both times and their ratio (target <= 1.5), and the service's peak memory
// growth during the request (VmHWM of the service process minus its resident size before the request) against
// the reply's size (target <= 3), on a freshly started service and over all rounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/orm/database.hpp"
#include "support/measure.hpp"
#include "support/pipelined_reads.hpp"
#include "support/seed.hpp"
#include "transaksi/listing.hpp"
#include "transaksi_detail/listing.hpp"

using namespace selatan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The reads of the breakdown, as the handlers make them, on connections opened once.
std::unique_ptr<bench::PipelinedReads> reads;

const int konsumens = 10000, transaksis = 20000, instalments = 200000;
const int rounds = 9;

// A figure of /proc/<pid>/status, in KiB.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (status >> k) {
    if (k == key + ":") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  throw std::runtime_error("no " + key + " for process " + std::to_string(pid));
}

// The service binary beside this build's bench folder, or SELATAN_BINARY.
std::string service_binary() {
  std::string given = bench::env_or("SELATAN_BINARY", "");
  if (!given.empty()) return given;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "selatan").string();
}

// The service serving the API on an ephemeral loopback port over the benchmark database; its console goes to a
// file in its working folder.
class Service {
 public:
  explicit Service(const std::string& db_name) {
    folder_ = fs::temp_directory_path() / ("selatan-bench-listings-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    std::map<std::string, std::string> env = {
        {"DB_HOST", bench::env_or("DB_HOST", "127.0.0.1")},
        {"DB_PORT", bench::env_or("DB_PORT", "25432")},
        {"DB_USER", bench::env_or("DB_USER", "postgres")},
        {"DB_PASSWORD", bench::env_or("DB_PASSWORD", "")},
        {"DB_NAME", db_name},
        {"HTTP_ADDR", "127.0.0.1:0"},
        {"AMQP_URL", bench::env_or("AMQP_URL", "amqp://guest:guest@127.0.0.1:5673/")},
        {"SMTP_HOST", "127.0.0.1"},
        {"SMTP_PORT", "1"},
        {"SMTP_USER", "0123456789abcd"},
        {"SMTP_PASSWORD", "fedcba98765432"},
        {"MAIL_FROM", "noreply@selatan.test"},
        {"NOTIFY_SCHEDULE", "0 0 30 2 *"},  // never due
        {"PATH", bench::env_or("PATH", "/usr/bin:/bin")},
        {"TZ", bench::env_or("TZ", "UTC")},
    };
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = service_binary();
    std::string console = (folder_ / "console").string();

    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || chdir(folder_.c_str()) != 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      char* argv[] = {binary.data(), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
    const std::regex running("Running on http://127\\.0\\.0\\.1:(\\d+)\n");
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      std::ifstream in(console);
      std::stringstream text;
      text << in.rdbuf();
      std::string out = text.str();
      std::smatch m;
      if (std::regex_search(out, m, running)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service ended at start-up: " + out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the service did not start within 20 s");
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// GET on a fresh connection with "Connection: close", reading the reply to its last byte; returns the body and
// notes when the reply's first byte arrived.
std::string http_get(uint16_t port, const std::string& target, Clock::time_point& first_byte) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the service");
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send the request");
  std::string reply;
  reply.reserve(64 << 20);
  char chunk[1 << 16];
  while (true) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) throw std::runtime_error("cannot read the reply");
    if (n == 0) break;
    if (reply.empty()) first_byte = Clock::now();
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  auto end = reply.find("\r\n\r\n");
  if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0 || end == std::string::npos)
    throw std::runtime_error("unexpected reply: " + reply.substr(0, 200));
  return reply.substr(end + 4);
}

// All rows of the statements in text form, every value touched; returns the number of rows.
long long bare_fetch(PGconn* c, const std::vector<std::string>& statements) {
  long long rows = 0, sum = 0;
  for (const auto& s : statements) {
    PGresult* r = PQexec(c, s.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) sum += PQgetlength(r, i, j) + PQgetvalue(r, i, j)[0];
    rows += PQntuples(r);
    PQclear(r);
  }
  if (sum == 0) throw std::runtime_error("no data");
  return rows;
}

struct Figures {
  double bare_s = 0, service_s = 0, first_byte_s = 0, orm_s = 0, encode_s = 0;
  long long rows = 0;
  std::size_t reply_bytes = 0;
  long first_peak_kib = 0, max_peak_kib = 0;
};

// One request: its time and the service's peak growth above its resident size before it.
double timed_request(const Service& s, const std::string& target, std::size_t& bytes, long& peak_kib,
                     double& first_byte_s) {
  std::ofstream(std::string("/proc/") + std::to_string(s.pid()) + "/clear_refs") << "5";
  long before = status_kib(s.pid(), "VmRSS");
  auto start = Clock::now();
  Clock::time_point first_byte;
  std::string body = http_get(s.port(), target, first_byte);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  first_byte_s = std::chrono::duration<double>(first_byte - start).count();
  peak_kib = status_kib(s.pid(), "VmHWM") - before;
  if (body.size() < 1000) throw std::runtime_error(target + " replied " + body);
  bytes = body.size();
  return seconds;
}

// Where the service's time goes, in this process: the records' free queries (pg::Records) into records, then
// their JSON text.
void breakdown(Figures& f, bool with_instalments) {
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    transaksi_detail::Listing view;
    view.Transaksis = reads->raw<transaksi::ContractWithKonsumen>(transaksi::listing_sql);
    if (with_instalments)
      view.Transaksi_details = reads->raw<transaksi_detail::Transaksi_details>(transaksi_detail::listing_sql);
    auto fetched = Clock::now();
    std::string text = with_instalments ? json::encode(view).value() : json::encode(view.Transaksis).value();
    auto encoded = Clock::now();
    double o = std::chrono::duration<double>(fetched - start).count();
    double e = std::chrono::duration<double>(encoded - fetched).count();
    f.orm_s = i == 0 ? o : std::min(f.orm_s, o);
    f.encode_s = i == 0 ? e : std::min(f.encode_s, e);
  }
}

Figures measure(const std::string& conninfo, const std::string& db_name, const std::string& target,
                const std::vector<std::string>& statements) {
  Figures f;
  breakdown(f, statements.size() == 2);
  Service service(db_name);
  PGconn* bare = PQconnectdb(conninfo.c_str());
  if (PQstatus(bare) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(bare));
  for (int i = 0; i < rounds; ++i) {  // alternate, so both see the same machine
    auto start = Clock::now();
    f.rows = bare_fetch(bare, statements);
    double b = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = 0;
    double first = 0;
    double s = timed_request(service, target, f.reply_bytes, peak, first);
    if (i == 0) f.first_peak_kib = peak;
    f.max_peak_kib = std::max(f.max_peak_kib, peak);
    f.bare_s = i == 0 ? b : std::min(f.bare_s, b);
    if (i == 0 || s < f.service_s) f.first_byte_s = first;
    f.service_s = i == 0 ? s : std::min(f.service_s, s);
  }
  PQfinish(bare);
  return f;
}

void print(const std::string& target, const Figures& f) {
  double mib = static_cast<double>(f.reply_bytes) / (1 << 20);
  std::printf("GET %s\n", target.c_str());
  std::printf("  rows (bare fetch)         %lld\n", f.rows);
  std::printf("  reply size                %.1f MiB\n", mib);
  std::printf("  bare libpq fetch          %.1f ms\n", f.bare_s * 1e3);
  std::printf("  service over HTTP         %.1f ms (first byte after %.1f ms)\n", f.service_s * 1e3,
              f.first_byte_s * 1e3);
  std::printf("  time ratio                %.2f (target <= 1.5)\n", f.service_s / f.bare_s);
  std::printf("  of which, in-process:     ORM free queries into records %.1f ms, JSON text %.1f ms\n",
              f.orm_s * 1e3, f.encode_s * 1e3);
  std::printf("  peak, fresh service       +%.1f MiB = %.2f x reply (target <= 3)\n", f.first_peak_kib / 1024.0,
              f.first_peak_kib / 1024.0 / mib);
  std::printf("  peak, worst of %d rounds   +%.1f MiB = %.2f x reply\n", rounds, f.max_peak_kib / 1024.0,
              f.max_peak_kib / 1024.0 / mib);
}

}  // namespace

int main() {
  try {
    const std::string db_name = "selatan_bench_transaksi_listings";
    std::string conninfo = bench::fresh_database(db_name);
    bench::seed_konsumens(conninfo, konsumens);
    bench::seed_transaksis(conninfo, transaksis, konsumens);
    bench::seed_transaksi_details(conninfo, instalments, transaksis);
    bench::sql(conninfo, "VACUUM ANALYZE");
    std::printf("%d consumers, %d contracts, %d instalments\n", konsumens, transaksis, instalments);
    reads = std::make_unique<bench::PipelinedReads>(conninfo, bench::open_database(conninfo)->zone);

    const std::string contracts(transaksi::listing_sql);
    const std::string details(transaksi_detail::listing_sql);
    auto d = measure(conninfo, db_name, "/transaksidetails/", {contracts, details});
    print("/transaksidetails/", d);
    auto t = measure(conninfo, db_name, "/transaksi/", {contracts});
    print("/transaksi/", t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transaksi_listings: %s\n", e.what());
    return 1;
  }
}
