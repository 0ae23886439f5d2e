// Starting, reading and stopping the local SMTP relay for the tests.
#include "platform/smtp/relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs the relay script as a child process and answers questions about it from the files it leaves
// in a temporary folder. The constructor returns only once the relay has printed its port, so a
// finished object can be connected to at once. The queries share no cached state: each reads the
// files afresh and sees what the relay has written so far, which is why callers wait for the end
// of a session before trusting the rest.
extern char** environ;

namespace selatan::smtp::testing {

namespace {

// A file that does not exist yet gives an empty string, so a log not yet begun reads as no lines.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "<session> <event...>" split into the session number and the rest.
std::optional<std::pair<int, std::string>> split_log_line(const std::string& line) {
  auto blank = line.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  // "1 command QUIT" becomes 1 and "command QUIT".
  return std::make_pair(std::atoi(line.substr(0, blank).c_str()), line.substr(blank + 1));
}

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "selatan-smtp-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RelayProcess::RelayProcess(std::vector<std::string> flags, std::string host) : host_(std::move(host)) {
  // Port 0 asks for a free port, so relays can run side by side; the one chosen is read from the
  // relay's output below.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(SELATAN_SOURCE_DIR) + "/tools/smtp_relay.py",
                                   "--host", host_, "--port", "0", "--store", folder_.path().string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // These pointers lead into the strings of argv, which must not change or go away before the
  // spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on its standard output does
  // not inherit that flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, a relay that died early would never show as end of file,
  // and the loop below would wait out its deadline.
  close(fds[1]);
  stdout_fd_ = fds[0];
  if (spawned != 0) throw std::runtime_error("cannot start the relay");

  // The first line is "listening on PORT".
  std::string first;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (first.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    // The remaining time is worked out anew on each pass, and checked first because a negative
    // timeout would make poll wait forever.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    first.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string prefix = "listening on ";
  if (first.rfind(prefix, 0) != 0 || first.find('\n') == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child must be ended here.
    stop();
    throw std::runtime_error("the relay did not start: " + first);
  }
  // From "listening on 40123\n" the prefix takes 13 characters and the line feed is at 18, leaving
  // the 5 of "40123".
  port_ = first.substr(prefix.size(), first.find('\n') - prefix.size());
}

// The body runs before the members are destroyed, so the relay has exited by the time its folder
// is removed.
RelayProcess::~RelayProcess() { stop(); }

void RelayProcess::stop() {
  // The guard matters: kill with -1 would signal every process the user may reach. Resetting both
  // fields makes a second call do nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

std::vector<std::string> RelayProcess::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(folder_.path() / "log.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RelayProcess::commands(int session) const {
  std::vector<std::string> out;
  const std::string mark = "command ";
  for (const auto& line : log()) {
    auto parts = split_log_line(line);
    if (!parts || parts->first != session) continue;
    // A bare "command" stands for an empty line received and is kept as "", so that the list still
    // shows it.
    if (parts->second.rfind(mark, 0) == 0) out.push_back(parts->second.substr(mark.size()));
    else if (parts->second == "command") out.push_back("");
  }
  return out;
}

std::vector<std::string> RelayProcess::events(int session) const {
  std::vector<std::string> out;
  for (const auto& line : log()) {
    auto parts = split_log_line(line);
    if (!parts || parts->first != session) continue;
    // Compared without the trailing blank, so the bare form is left out too.
    if (parts->second.rfind("command", 0) != 0) out.push_back(parts->second);
  }
  return out;
}

int RelayProcess::sessions() const {
  int count = 0;
  for (const auto& line : log()) {
    auto parts = split_log_line(line);
    if (parts && parts->second == "connect") ++count;
  }
  return count;
}

std::map<std::string, int> RelayProcess::mails_by_recipient() const {
  std::map<std::string, int> mails;
  const std::string to = " to=<";
  for (const auto& line : log()) {
    auto parts = split_log_line(line);
    if (!parts || parts->second.rfind("message ", 0) != 0) continue;
    const auto at = parts->second.find(to);
    if (at == std::string::npos) continue;
    const auto from = at + to.size();
    ++mails[parts->second.substr(from, parts->second.find('>', from) - from)];
  }
  return mails;
}

std::string RelayProcess::wait_for_end(int session) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    for (const auto& event : events(session)) {
      // Returns the whole event with its detail, such as "closed-by-relay (dropped at quit)".
      if (event.rfind("closed-by-", 0) == 0 || event.rfind("tls-failed", 0) == 0) return event;
    }
    if (std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<double> RelayProcess::accepted_times() const {
  std::vector<double> times;
  std::istringstream in(read_file(folder_.path() / "accepted.txt"));
  // The time is the text before the first blank; a line that does not start with a number makes
  // stod throw.
  for (std::string line; std::getline(in, line);) times.push_back(std::stod(line.substr(0, line.find(' '))));
  return times;
}

std::optional<std::string> RelayProcess::wire(int n) const {
  auto path = folder_.path() / ("message-" + std::to_string(n) + ".wire");
  // Checked first because read_file gives "" for a missing file, which would look like an empty
  // mail.
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path);
}

}  // namespace selatan::smtp::testing
