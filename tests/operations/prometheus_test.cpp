// A real Prometheus (Debian's) scrapes the running service and evaluates the alert rules of deploy/prometheus: the
// service's series arrive under their names, every rule evaluates without an error, and the instance that does
// not answer, alone, raises the instance-down alert (pending, for its first minute); every query of the Grafana
// dashboard evaluates there, and every series the rules and the dashboard name is one the service writes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/json/document.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

// A loopback port that nothing listens on now (the system's pick, released).
uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// The "data" of a reply of Prometheus's HTTP API, or none when it gave none (or does not listen yet).
std::optional<json::Value> api(uint16_t port, const std::string& target) {
  std::optional<web::test::HttpReply> reply;
  try {
    reply = web::test::request(port, "GET", target);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reply || reply->status != 200) return std::nullopt;
  auto document = json::parse_document(reply->body);
  if (!document || !document->member("data")) return std::nullopt;
  return *document->member("data");
}

std::string label(const json::Value& series, const char* name) {
  const json::Value* metric = series.member("metric");
  const json::Value* value = metric ? metric->member(name) : nullptr;
  return value ? value->text() : "";
}

// The sample value of an instant vector's series.
std::string value_of(const json::Value& series) { return series.member("value")->items().at(1).text(); }

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the series a text names: selatan's and the process's.
std::set<std::string> series_named(const std::string& text) {
  std::set<std::string> names;
  const std::regex name(R"(\b(selatan|process)_[a-z_]+)");
  for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m) names.insert(m->str());
  return names;
}

// The names of the samples of a /metrics text.
std::set<std::string> sample_names(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
  return names;
}

// Every query of the dashboard's panels, its variables given the values a choice of every instance gives.
std::vector<std::string> dashboard_queries() {
  auto dashboard = json::parse_document(file_text(SELATAN_SOURCE_DIR "/deploy/grafana/selatan.json"));
  if (!dashboard) throw std::runtime_error(dashboard.error());
  std::vector<std::string> queries;
  for (const auto& panel : dashboard->member("panels")->items()) {
    if (!panel.member("targets")) continue;
    for (const auto& target : panel.member("targets")->items()) {
      std::string expr = target.member("expr")->text();
      for (const auto& [variable, value] :
           {std::pair<std::string, std::string>{"$__rate_interval", "5s"}, {"$job", "selatan"}, {"$instance", ".*"}})
        for (auto at = expr.find(variable); at != std::string::npos; at = expr.find(variable))
          expr.replace(at, variable.size(), value);
      queries.push_back(expr);
    }
  }
  return queries;
}

std::string url_encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The rules and the dashboard name no series the service does not write (a request answered "Error" among the
// replies, so that every family has a series).
TEST(Prometheus, TheRulesAndTheDashboardNameTheServicesSeries) {
  Service service;
  ASSERT_TRUE(service.request("GET", "/konsumen/"));
  service.db.sql("ALTER TABLE konsumens RENAME TO gone");
  auto failed = service.request("GET", "/konsumen/7");
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 500);
  auto scraped = service.request("GET", "/metrics");
  ASSERT_TRUE(scraped);
  const auto written = sample_names(scraped->body);
  std::string dashboard;
  for (const std::string& query : dashboard_queries()) dashboard += query + "\n";
  const auto in_rules = series_named(file_text(SELATAN_SOURCE_DIR "/deploy/prometheus/rules.yml"));
  const auto in_dashboard = series_named(dashboard);
  EXPECT_GE(in_rules.size(), 10u);
  EXPECT_GE(in_dashboard.size(), 20u);
  for (const auto& names : {in_rules, in_dashboard})
    for (const std::string& name : names) EXPECT_TRUE(written.count(name)) << name << " is not a series of\n" << scraped->body;
}

TEST(Prometheus, ScrapesTheServiceAndEvaluatesEveryAlertRule) {
  Service service;
  ASSERT_TRUE(service.request("GET", "/konsumen/"));  // a reply counted before the first scrape
  const uint16_t dead = unused_port(), port = unused_port();
  const auto folder = std::filesystem::temp_directory_path() / ("selatan-prometheus-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string live_target = "127.0.0.1:" + std::to_string(service.port());
  const std::string dead_target = "127.0.0.1:" + std::to_string(dead);
  std::ofstream(folder / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                           << "rule_files:\n  - " << SELATAN_SOURCE_DIR
                                           << "/deploy/prometheus/rules.yml\n"
                                           << "scrape_configs:\n  - job_name: selatan\n    static_configs:\n"
                                           << "      - targets: [\"" << live_target << "\", \"" << dead_target
                                           << "\"]\n";
  {
    Child prometheus({"/usr/bin/prometheus", "--config.file=" + (folder / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (folder / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     {}, folder.string());
    // Both targets scraped, every rule evaluated, and the rules' evaluation after the dead target's scrape.
    std::optional<json::Value> rules, up, alerts;
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto settled = [&] {
      up = api(port, "/api/v1/query?query=up");
      rules = api(port, "/api/v1/rules");
      if (!up || up->member("result")->items().size() != 2 || !rules) return false;
      for (const auto& group : rules->member("groups")->items())
        for (const auto& rule : group.member("rules")->items())
          if (rule.member("lastEvaluation")->text().starts_with("0001")) return false;
      alerts = api(port, "/api/v1/alerts");
      return alerts && !alerts->member("alerts")->items().empty();
    };
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(up && rules && alerts) << prometheus.err();

    std::map<std::string, std::string> up_by_target;
    for (const auto& series : up->member("result")->items()) up_by_target[label(series, "instance")] = value_of(series);
    EXPECT_EQ(up_by_target, (std::map<std::string, std::string>{{live_target, "1"}, {dead_target, "0"}}))
        << prometheus.err();

    // Every rule of the file is loaded and evaluates cleanly against the service's real series.
    std::set<std::string> names;
    for (const auto& group : rules->member("groups")->items())
      for (const auto& rule : group.member("rules")->items()) {
        names.insert(rule.member("name")->text());
        EXPECT_EQ(rule.member("health")->text(), "ok") << rule.member("name")->text();
        EXPECT_FALSE(rule.member("lastEvaluation")->text().starts_with("0001")) << rule.member("name")->text();
      }
    EXPECT_EQ(names, (std::set<std::string>{"SelatanInstanceDown", "SelatanHighErrorRatio", "SelatanRouteSlow",
                                            "SelatanReplyBudgetSaturated", "SelatanNightlyRunNotEnded",
                                            "SelatanNightlyFailureRatio", "SelatanRepliesCut"}));
    std::vector<std::string> raised;
    for (const auto& alert : alerts->member("alerts")->items())
      raised.push_back(alert.member("labels")->member("alertname")->text() + " " +
                       alert.member("labels")->member("instance")->text() + " " + alert.member("state")->text());
    EXPECT_EQ(raised, (std::vector<std::string>{"SelatanInstanceDown " + dead_target + " pending"}));

    // Every query of the dashboard evaluates.
    for (const std::string& query : dashboard_queries())
      EXPECT_TRUE(api(port, "/api/v1/query?query=" + url_encoded(query))) << query;

    // The series the rules and the dashboard read, from the live target.
    for (const char* series : {"selatan_build_info", "process_resident_memory_bytes", "process_cpu_seconds_total",
                               "selatan_http_reply_memory_limit_bytes", "selatan_http_requests_total"}) {
      auto found = api(port, std::string("/api/v1/query?query=") + series);
      ASSERT_TRUE(found) << series;
      ASSERT_FALSE(found->member("result")->items().empty()) << series;
      EXPECT_EQ(label(found->member("result")->items()[0], "instance"), live_target) << series;
    }
    prometheus.signal(SIGTERM);
    prometheus.finish();
  }
  std::filesystem::remove_all(folder);
}
