// Clients that read slowly, stop reading or leave, against the server on loopback: a reply read steadily arrives
// whole however long it takes, a reply nobody reads is cut at the write limit and reported as cut, one that stalls
// while others wait for the reply memory budget it holds is cut for them, and requests whose clients left while
// they waited for that budget are dropped unbuilt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/web/http_client.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan::web;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t big_body = 4u << 20;

// A client with a small receive buffer, so that the server's writes wait on its reading; `close`: it asks the
// server to close the connection after the reply, so that a read of the whole reply ends with it.
std::unique_ptr<test::Connection> slow_client(uint16_t port, const std::string& path, bool close = false) {
  auto c = std::make_unique<test::Connection>(port, 10s, false, 16 * 1024);
  EXPECT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n"));
  return c;
}

Reply big() {
  Reply reply;
  reply.body.assign(big_body, 'x');
  return reply;
}

boost::asio::awaitable<Reply> big_reply() { co_return big(); }

constexpr std::size_t page_body = 600 * 1024;
boost::asio::awaitable<Reply> page_reply() {
  Reply reply;
  reply.body.assign(page_body, 'p');
  co_return reply;
}

// The descriptor of this process's socket connected to 127.0.0.1 at peer_port (the server's side of a test
// client's connection, served in this process), or -1.
int socket_to_port(uint16_t peer_port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == peer_port) found = fd;
  }
  ::closedir(fds);
  return found;
}

uint16_t local_port(const test::Connection& c) {
  sockaddr_in self{};
  socklen_t size = sizeof self;
  ::getsockname(c.descriptor(), reinterpret_cast<sockaddr*>(&self), &size);
  return ntohs(self.sin_port);
}

// A server whose replies to /big are 4 MiB and to /page 600 KiB, with a write limit of one second (or the given
// one), that keeps what it reports.
struct SlowServer {
  explicit SlowServer(std::size_t budget = std::size_t{256} << 20, std::chrono::milliseconds write_limit = 1s) {
    EXPECT_TRUE(served.app.router().add("GET", "/big", [this](Context&) {
      ++built;
      return big_reply();
    }));
    EXPECT_TRUE(served.app.router().add("GET", "/page", [](Context&) { return page_reply(); }));
    ServerOptions options;
    options.idle_timeout = write_limit;
    options.reply_stall = 1s;
    options.reply_memory_limit = budget;
    options.on_served = [this](const ServedRequest& r) {
      std::lock_guard hold(lock);
      reports.push_back({r.status, r.bytes, r.cut});
      // The reports' order is the test's: each is read once the one before it has come.
      arrived.notify_all();
    };
    served.start(options);
  }
  struct Report {
    int status;
    std::size_t bytes;
    bool cut;
  };
  std::vector<Report> reported() {
    std::lock_guard hold(lock);
    return reports;
  }

  // Waits up to 10 s for the n-th report.
  bool reported_by(std::size_t n) {
    std::unique_lock hold(lock);
    return arrived.wait_for(hold, 10s, [&] { return reports.size() >= n; });
  }

  std::atomic<int> built{0};
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Report> reports;
  test::ServedApp served;
};

}  // namespace

// The write limit is one of progress: a client that reads steadily gets the whole reply long after the limit, one
// that stops reading is cut a limit later; either way the reply is reported with the bytes the client took.
TEST(SlowClients, AReplyIsCutOnlyWhenItsClientStopsTakingIt) {
  struct Case {
    const char* name;
    std::size_t read;               // bytes the client reads
    std::chrono::milliseconds pause;  // after each 32 KiB
    bool cut;
  };
  // About 1.6 MB/s: 4 MiB take some 2.5 s, more than twice the one-second limit.
  for (const Case& c : {Case{"read steadily", big_body + 1024, 20ms, false},
                        Case{"read no more after 64 KiB", 64 * 1024, 0ms, true}}) {
    SCOPED_TRACE(c.name);
    SlowServer server;
    auto client = slow_client(server.served.port(), "/big");
    const auto started = std::chrono::steady_clock::now();
    const std::size_t got = client->read_paced(c.read, 32 * 1024, c.pause);
    if (c.cut) {
      EXPECT_EQ(got, c.read);
      std::this_thread::sleep_for(2500ms);
    } else {
      EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
      EXPECT_GT(got, big_body);
      std::this_thread::sleep_for(100ms);
    }
    auto reports = server.reported();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, 200);
    EXPECT_EQ(reports[0].cut, c.cut);
    if (c.cut) {
      EXPECT_LT(reports[0].bytes, big_body);
    } else {
      EXPECT_EQ(reports[0].bytes, got);
    }
  }
}

// A reply larger than the budget holds it while its client does not read, until its write limit (a second here)
// cuts it; 150 requests that came meanwhile and whose clients left are dropped unbuilt, and the next request is
// served as soon as the stalled reply lets the budget go.
TEST(SlowClients, RequestsWhoseClientsLeftWhileTheyWaitedAreDroppedUnbuilt) {
  SlowServer server(1u << 20);
  // The route's reply size becomes known.
  EXPECT_GT(slow_client(server.served.port(), "/big")->read_paced(big_body + 1024, 1 << 20, 0ms), big_body);
  auto stalled = slow_client(server.served.port(), "/big");
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<test::Connection>> left;
  for (int i = 0; i < 150; ++i) left.push_back(slow_client(server.served.port(), "/big"));
  std::this_thread::sleep_for(100ms);
  for (auto& c : left) c->close();
  auto next = slow_client(server.served.port(), "/big");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_GT(next->read_paced(big_body + 1024, 1 << 20, 0ms), big_body);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(server.built, 3);  // the first, the stalled one and the next: none of those whose clients left
  int dropped = 0;
  for (const auto& r : server.reported()) dropped += r.status == 499 && r.cut && r.bytes == 0;
  EXPECT_EQ(dropped, 150);
}

// Two replies of 600 KiB do not fit a budget of 1 MiB together: a second request waits while the first is written.
// A first client that stops reading is cut once it has taken nothing for the stall time (a second here, far
// below the write limit of 30 s), so that the second is served; one that reads slowly but steadily, for longer
// than that, gets its whole reply, and the second is served after it.
TEST(SlowClients, AStalledReplyIsCutForARequestWaitingForItsRoomAndASteadyOneIsNot) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // after each 16 KiB the first client reads; 0: it reads nothing
    bool cut;
  };
  for (const Case& c : {Case{"the first client stops reading", 0ms, true},
                        Case{"the first client reads 16 KiB every 50 ms", 50ms, false}}) {
    SCOPED_TRACE(c.name);
    SlowServer server(1u << 20, 30s);
    // The route's reply size becomes known.
    ASSERT_GT(slow_client(server.served.port(), "/page", true)->read_paced(page_body + 1024, 1 << 20, 0ms), page_body);
    ASSERT_TRUE(server.reported_by(1));
    auto first = slow_client(server.served.port(), "/page", true);
    std::this_thread::sleep_for(200ms);
    auto second = slow_client(server.served.port(), "/page", true);
    std::size_t first_got = 0;
    std::thread reader;
    if (c.pause > 0ms) reader = std::thread([&] { first_got = first->read_paced(page_body + 1024, 16 * 1024, c.pause); });
    const auto asked = std::chrono::steady_clock::now();
    // Read at once, it arrives whole: the client's guard time (10 s) is far below the write limit (30 s), so a
    // first reply that were not cut would keep it waiting past the guard.
    EXPECT_GT(second->read_paced(page_body + 1024, 1 << 20, 0ms), page_body);
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(server.reported_by(3));
    const auto reports = server.reported();
    // The first reply's report comes before the second's, which waited for its room.
    EXPECT_EQ(reports[1].cut, c.cut);
    EXPECT_FALSE(reports[2].cut);
    EXPECT_GT(reports[2].bytes, page_body);
    if (c.cut) {
      EXPECT_LT(reports[1].bytes, page_body);
      EXPECT_GE(waited, 700ms);  // it waited for the stall time
    } else {
      EXPECT_GT(first_got, page_body);
      EXPECT_EQ(reports[1].bytes, first_got);
    }
  }
}

// What the system holds of a reply its client does not read is bounded by the connection's send buffer, which
// the server fixes (the system would grow it to megabytes): the send queue of a 4 MiB reply stays within twice
// the size asked for (the system's bookkeeping doubles it), whatever that size.
TEST(SlowClients, TheSystemHoldsNoMoreOfAStalledReplyThanTheSendBuffer) {
  for (const std::size_t send_buffer : {std::size_t{64} << 10, std::size_t{256} << 10}) {
    SCOPED_TRACE(send_buffer);
    test::ServedApp served;
    ASSERT_TRUE(served.app.router().add("GET", "/big", [](Context&) { return big_reply(); }));
    ServerOptions options;
    options.send_buffer = send_buffer;
    served.start(options);
    auto stalled = slow_client(served.port(), "/big");
    EXPECT_GT(stalled->read_paced(4096, 4096, 0ms), 0u);  // the reply has begun
    std::this_thread::sleep_for(500ms);
    const int server_side = socket_to_port(local_port(*stalled));
    ASSERT_GE(server_side, 0);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    EXPECT_EQ(static_cast<std::size_t>(size), 2 * send_buffer);
    int queued = 0;
    ASSERT_EQ(::ioctl(server_side, TIOCOUTQ, &queued), 0);
    EXPECT_GT(queued, 0);  // it waits on the client
    EXPECT_LE(static_cast<std::size_t>(queued), 2 * send_buffer);
  }
}
