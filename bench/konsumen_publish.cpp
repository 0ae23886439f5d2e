// POST /konsumen/ through the service against a bare rabbitmq-c loop doing the same publication cycle
// (connect, channel, declare, publish, close) in the same run. The service is started by
// bench/konsumen_publish.sh, which passes its port in SELATAN_BENCH_PORT. Each request makes two publications,
// so the service's rate in cycles is twice its request rate. Target: >= 0.7 of the bare loop's cycle rate.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/measure.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string body =
    R"({"Nik":"3174","Full_name":"Budi Santoso","Legal_name":"Budi","Email":"budi@example.test",)"
    R"("Place_birth":"Jakarta","Date_birth":"1990-05-17","Salary":5000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"})";

// One publication cycle with rabbitmq-c's own calls, as a plain client would write it.
void bare_cycle(const std::string& host, int port, const char* queue) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, host.c_str(), port)) throw std::runtime_error("bare: connect");
  auto login = amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (login.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("bare: login");
  amqp_channel_open(conn, 1);
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 0, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("bare: declare");
  amqp_basic_properties_t props;
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue), 0, 0, &props,
                     amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

// Deletes the queues the benchmark filled, so the local broker does not keep its messages.
void delete_queues(int port, std::initializer_list<const char*> queues) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, "127.0.0.1", port) == 0 &&
      amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
          AMQP_RESPONSE_NORMAL) {
    amqp_channel_open(conn, 1);
    for (auto q : queues) amqp_queue_delete(conn, 1, amqp_cstring_bytes(q), 0, 0);
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn);
}

// A keep-alive connection that posts the body and reads each reply to its end.
class Poster {
 public:
  explicit Poster(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "POST /konsumen/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ~Poster() { close(fd_); }
  int post() {
    if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size()))
      throw std::runtime_error("write");
    while (true) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buffer_.find("Content-Length: ");
        std::size_t length = cl < end ? std::stoul(buffer_.substr(cl + 16)) : 0;
        if (buffer_.size() >= end + 4 + length) {
          int status = std::stoi(buffer_.substr(9, 3));
          buffer_.erase(0, end + 4 + length);
          return status;
        }
      }
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("read");
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string request_, buffer_;
};

}  // namespace

int main() {
  using selatan::bench::env_or;
  const int requests = 2000, connections = 16;
  int port = std::stoi(env_or("SELATAN_BENCH_PORT", "0"));
  int broker_port = std::stoi(env_or("SELATAN_BENCH_BROKER_PORT", "5673"));
  if (port == 0) throw std::runtime_error("run through bench/konsumen_publish.sh");

  // The bare loop: the same number of cycles over the same number of threads.
  std::atomic<int> next{0};
  auto bare_start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t)
      threads.emplace_back([&] {
        while (next.fetch_add(1) < 2 * requests) bare_cycle("127.0.0.1", broker_port, "selatanBenchBare");
      });
    for (auto& t : threads) t.join();
  }
  double bare_seconds = std::chrono::duration<double>(Clock::now() - bare_start).count();

  // The service: 2,000 requests over 16 kept-alive connections.
  std::vector<double> latencies(requests);
  std::atomic<int> taken{0}, failed{0};
  auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t)
      threads.emplace_back([&] {
        Poster p(port);
        for (int i; (i = taken.fetch_add(1)) < requests;) {
          auto t0 = Clock::now();
          if (p.post() != 200) ++failed;
          latencies[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
      });
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());

  double bare_rate = 2 * requests / bare_seconds, rate = requests / seconds;
  std::printf("bare rabbitmq-c cycles    %.0f /s (%d cycles, %d threads)\n", bare_rate, 2 * requests, connections);
  std::printf("POST /konsumen/           %.0f requests/s = %.0f cycles/s, p99 %.1f ms, %d failed\n", rate, 2 * rate,
              latencies[static_cast<size_t>(requests * 0.99)], failed.load());
  std::printf("cycle rate ratio          %.2f (target >= 0.7)\n", 2 * rate / bare_rate);
  delete_queues(broker_port, {"selatanBenchBare", "createKonsumens", "sendEmailToKonsumens"});
  return failed ? 1 : 0;
}
