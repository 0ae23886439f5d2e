// The nightly job over 10,000 consumers against the local relay (loopback, no TLS), beside a bare loop that
// speaks the same dialogue over plain sockets to the same relay. Prints mails per second for both, their ratio
// (target >= 0.8) and the job's peak memory; with BENCH_MEMORY_ROWS=100000 also the peak for that many
// consumers (target <= 150 MB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <date/tz.h>

#include "konsumen/records.hpp"
#include "nightly/greetings.hpp"
#include "platform/orm/database.hpp"
#include "support/blocking_reads.hpp"
#include "support/measure.hpp"
#include "support/seed.hpp"

using namespace selatan;

namespace {

// The relay as a child process; its port is read from its first line.
struct Relay {
  pid_t pid = -1;
  std::string port;
  Relay() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string script = std::string(SELATAN_SOURCE_DIR) + "/tools/smtp_relay.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("relay did not start: " + line);
    port = line.substr(13);
  }
  ~Relay() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// One dialogue over a plain socket: greeting, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT.
class Bare {
 public:
  explicit Bare(int port) : port_(port) {}
  void send(const std::string& to, const std::string& message) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    buffered_.clear();
    expect(fd, "220");
    say(fd, "EHLO localhost\r\n", "250");
    say(fd, "AUTH PLAIN ADAxMjM0NTY3ODlhYmNkAGZlZGNiYTk4NzY1NDMy\r\n", "235");
    say(fd, "MAIL FROM:<noreply@selatan.test>\r\n", "250");
    say(fd, "RCPT TO:<" + to + ">\r\n", "250");
    say(fd, "DATA\r\n", "354");
    say(fd, message + ".\r\n", "250");
    say(fd, "QUIT\r\n", "221");
    close(fd);
  }

 private:
  void say(int fd, const std::string& line, const char* code) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    expect(fd, code);
  }
  // Reads one reply (the last line has a blank after the code) and checks its code.
  void expect(int fd, const char* code) {
    while (true) {
      auto eol = buffered_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buffered_.substr(0, eol);
        buffered_.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == '-') continue;
        if (line.compare(0, 3, code) != 0) throw std::runtime_error("unexpected reply " + line);
        return;
      }
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("read");
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  int port_;
  std::string buffered_;
};

void silence_stdout() {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

nightly::MailSettings mail_settings(const std::string& port) {
  nightly::MailSettings mail;
  mail.relay = smtp::Relay{"127.0.0.1", port, "0123456789abcd", "fedcba98765432", std::chrono::seconds(30)};
  mail.from = "noreply@selatan.test";
  return mail;
}

bench::Measured job(const std::string& conninfo, const std::string& port) {
  auto mail = mail_settings(port);
  std::unique_ptr<orm::Database> database;
  return bench::in_child(
      [&] {
        silence_stdout();
        database = bench::open_database(conninfo);
      },
      [&] {
        // One activation's run on one instance, as the schedule starts it.
        nightly::Greetings greetings(*database, mail, nightly::Participant::this_process("bench"), {},
                                     date::locate_zone("Asia/Jakarta"));
        (void)greetings.activation(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      });
}

}  // namespace

int main() {
  const int consumers = std::atoi(bench::env_or("BENCH_CONSUMERS", "10000").c_str());
  std::string conninfo = bench::fresh_database("selatan_bench_nightly");
  bench::seed_konsumens(conninfo, consumers);
  Relay relay;
  auto mail = mail_settings(relay.port);

  // The bare loop reads the same rows, then speaks the same dialogue.
  std::vector<konsumen::Konsumens> rows;
  auto bare = bench::in_child(
      [&] {
        rows = bench::all_records<konsumen::Konsumens>(*bench::open_database(conninfo));
      },
      [&] {
        Bare client(std::stoi(relay.port));
        for (const auto& k : rows)
          client.send(k.Konsumen.Email, nightly::greeting_message(mail.from, k.Konsumen.Full_name, k.Konsumen.Email));
      });
  auto ours = job(conninfo, relay.port);

  std::printf("consumers                 %d\n", consumers);
  std::printf("bare dialogue loop        %.0f mails/s\n", consumers / bare.seconds);
  std::printf("nightly job               %.0f mails/s (peak +%.1f MiB)\n", consumers / ours.seconds,
              ours.peak_growth_kib / 1024.0);
  std::printf("rate ratio                %.2f (target >= 0.8)\n", bare.seconds / ours.seconds);

  if (int big = std::atoi(bench::env_or("BENCH_MEMORY_ROWS", "0").c_str()); big > 0) {
    std::string big_db = bench::fresh_database("selatan_bench_nightly_big");
    bench::seed_konsumens(big_db, big);
    auto m = job(big_db, relay.port);
    std::printf("nightly job, %d          peak +%.1f MiB (target <= 150 MB), %.0f mails/s\n", big,
                m.peak_growth_kib / 1024.0, big / m.seconds);
  }
}
