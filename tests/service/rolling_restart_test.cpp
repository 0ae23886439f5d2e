// A rolling restart behind a real HAProxy (Debian's package) that checks /readyz every 250 ms: two instances on one
// database, each replaced twice by a new process on its port under a load of reads and writes through the load
// balancer; with SHUTDOWN_DELAY and SHUTDOWN_GRACE, no request fails and every write answered 200 is stored.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/database.hpp"
#include "support/process.hpp"
#include "support/write_bodies.hpp"

using namespace selatan::tests;
using namespace std::chrono_literals;
namespace http = selatan::web::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* haproxy_binary = "/usr/sbin/haproxy";

// A loopback port that nothing listens on now.
uint16_t free_port() {
  // The address is value-initialised, so its port is 0 and bind lets the kernel pick a free one;
  // getsockname then tells which. The socket is closed before the return so that another process
  // can bind the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Turns an exception from the request into an empty result: `up` takes that as not up, `Load`
// records it as a failure with "no reply".
std::optional<http::HttpReply> ask(uint16_t port, std::string_view method, std::string_view target,
                                   std::optional<std::string_view> body = std::nullopt) {
  try {
    return http::request(port, method, target, {}, body);
  } catch (const std::exception&) {  // refused
    return std::nullopt;
  }
}

// Tests the condition before the clock, so it runs at least once even with a limit of zero. The
// limit is looked at only between tries, so a slow condition can overrun it.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; !condition();) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// HAProxy in front of the two ports, with its statistics page on a third, in a folder of its own.
class Balancer {
 public:
  Balancer(uint16_t a, uint16_t b) : folder_(std::filesystem::temp_directory_path() /
                                             ("selatan-haproxy-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    port = free_port();
    stats_port = free_port();
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before HAProxy reads it. With `fall 1 rise 1` a single check changes a server's state.
    std::ofstream(folder_ / "haproxy.cfg")
        << "global\n  maxconn 512\n"
           "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
           "  retries 3\n  option redispatch\n"
           "frontend api\n  bind 127.0.0.1:" << port << "\n  default_backend instances\n"
           "backend instances\n  balance roundrobin\n  option httpchk GET /readyz\n  http-check expect status 200\n"
           "  default-server inter 250ms fall 1 rise 1\n"
           "  server a 127.0.0.1:" << a << " check\n  server b 127.0.0.1:" << b << " check\n"
           "listen stats\n  bind 127.0.0.1:" << stats_port << "\n  stats enable\n  stats uri /stats\n";
    // `-db` keeps HAProxy in the foreground, so the process held here is HAProxy itself.
    process_.emplace(std::vector<std::string>{haproxy_binary, "-db", "-f", (folder_ / "haproxy.cfg").string()},
                     std::map<std::string, std::string>{});
  }
  ~Balancer() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Whether HAProxy takes the server (a or b) as up.
  bool up(const std::string& server) {
    auto csv = ask(stats_port, "GET", "/stats;csv");
    if (!csv) return false;
    // For server `a` this finds `\ninstances,a,`: the newline ties the match to the start of a
    // row, and the last comma keeps out longer names that begin alike.
    const auto line = csv->body.find("\ninstances," + server + ",");
    if (line == std::string::npos) return false;
    // `line` is the position of the newline before the row, so the search for the row's end starts
    // one past it.
    const auto end = csv->body.find('\n', line + 1);
    return csv->body.substr(line, end - line).find(",UP,") != std::string::npos;
  }
  std::string output() { return process_->out() + process_->err(); }

  uint16_t port = 0, stats_port = 0;

 private:
  std::filesystem::path folder_;
  std::optional<Child> process_;
};

// Reads and writes through the balancer on fresh connections from a few clients: every reply must be 200.
class Load {
 public:
  Load(uint16_t port, int clients) {
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, port, c] {
        for (int i = 0; !stop_; ++i) {
          // Each client alternates, and neighbours are out of step: at i = 0 clients 0 and 2 read
          // while 1 and 3 write. The ids read stay within 1 to 40 (i = 39 gives 40, i = 40 gives 1
          // again), the rows the test inserts.
          const bool write = (i + c) % 2 == 1;
          auto reply = write ? ask(port, "POST", "/transaksi/", contract_body())
                             : ask(port, "GET", "/konsumen/" + std::to_string(1 + i % 40));
          // Taken only after the reply is in, so the clients' requests overlap and just the
          // bookkeeping is serialised.
          std::lock_guard lock(mutex_);
          ++asked;
          // Status 200 alone does not prove a write, as the service also answers 200 to a body
          // that is not JSON; the success text has to match too. Adding `write` counts 1 for a
          // write and 0 for a read.
          if (reply && reply->status == 200 && (!write || reply->body == "\"Successfully save data\""))
            writes_stored += write;
          else
            failures.push_back(std::string(write ? "POST " : "GET ") +
                               (reply ? std::to_string(reply->status) + " " + reply->body : "no reply"));
        }
      });
  }
  void end() {
    // The flag is read between requests, so each client finishes the one in hand. After the joins
    // the counters can be read without the mutex.
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int asked = 0;
  int writes_stored = 0;
  std::vector<std::string> failures;

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace

TEST(RollingRestart, BehindHAProxyTwoInstancesReplacedTwiceEachFailNoRequest) {
  ASSERT_TRUE(std::filesystem::exists(haproxy_binary)) << "HAProxy is not installed (scripts/install-deps)";
  FreshDatabase db;
  auto env = db.service_env();
  env["SHUTDOWN_DELAY"] = "1";
  env["SHUTDOWN_GRACE"] = "5";
  // The tables have to exist before the insert below and before either instance starts.
  ASSERT_EQ(run({service_binary(), "orm", "syncdb"}, env).status, 0);
  db.sql("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) SELECT 'K' || i, 'k' || i"
         " || '@example.test', '1990-05-17', now(), now() FROM generate_series(1, 40) i");
  const std::vector<std::string> names{"a", "b"};
  const std::vector<uint16_t> ports{free_port(), free_port()};
  std::vector<std::unique_ptr<Child>> instances(2);
  // Both instances share `env`, so the address and name are set anew before each start. A failed
  // ASSERT in here leaves the lambda only, not the test.
  auto start = [&](int i) {
    env["HTTP_ADDR"] = "127.0.0.1:" + std::to_string(ports[i]);
    env["INSTANCE_NAME"] = names[i];
    instances[i] = std::make_unique<Child>(std::vector<std::string>{service_binary()}, env);
    ASSERT_TRUE(instances[i]->wait_for_out("http server Running on", 15s)) << instances[i]->out();
  };
  start(0);
  start(1);
  Balancer balancer(ports[0], ports[1]);
  // The load must not begin before both servers are up, since any reply other than 200 counts as a
  // failure.
  ASSERT_TRUE(wait_until([&] { return balancer.up("a") && balancer.up("b"); }, 10s)) << balancer.output();

  Load load(balancer.port, 4);
  std::this_thread::sleep_for(500ms);
  std::vector<long long> stops_ms, ups_ms;
  for (int round = 0; round < 4; ++round) {
    // Rounds 0 to 3 give instances 0, 1, 0, 1, so each is replaced twice.
    const int i = round % 2;
    const auto signalled = Clock::now();
    instances[i]->signal(SIGTERM);
    // The old process has to be gone before `start(i)`, because its successor listens on the same
    // port.
    const Outcome ended = instances[i]->finish(15s);
    stops_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count());
    EXPECT_EQ(ended.status, 0) << ended.err;
    const auto restarted = Clock::now();
    start(i);
    // The next round stops the other instance, so this one must be taking traffic again by then.
    ASSERT_TRUE(wait_until([&] { return balancer.up(names[i]); }, 10s)) << balancer.output();
    ups_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count());
    std::this_thread::sleep_for(300ms);
  }
  load.end();
  EXPECT_TRUE(load.failures.empty()) << load.failures.size() << " of " << load.asked
                                     << " failed; the first: " << load.failures.front();
  // Keeps the next check from passing on an idle run, where 0 stored would equal 0 counted.
  EXPECT_GT(load.writes_stored, 20);
  // Equality works both ways: fewer rows would mean a confirmed write was lost, more would mean
  // one was stored twice or without a good reply.
  EXPECT_EQ(db.sql("SELECT count(*) FROM transaksis"), std::to_string(load.writes_stored));
  std::cout << load.asked << " requests through HAProxy, " << load.writes_stored
            << " writes stored; each instance's stop took (ms):";
  for (long long t : stops_ms) std::cout << " " << t;
  std::cout << "; its successor's start until HAProxy took it as up (ms):";
  for (long long t : ups_ms) std::cout << " " << t;
  std::cout << "\n";
  // The last two processes must also end with status 0, this time without load.
  for (auto& instance : instances) {
    instance->signal(SIGTERM);
    EXPECT_EQ(instance->finish().status, 0);
  }
}
