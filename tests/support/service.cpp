// The service under test.
#include "support/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>

namespace selatan::tests {

using namespace std::chrono_literals;

Service::Service(ServiceOptions options) {
  static int counter = 0;
  folder_ = std::filesystem::temp_directory_path() /
            ("selatan-service-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  if (options.export_folder) std::filesystem::create_directories(folder_ / "static" / "excel");
  if (!options.app_conf.empty()) {
    std::filesystem::create_directories(folder_ / "conf");
    std::ofstream(folder_ / "conf" / "app.conf") << options.app_conf;
  }
  if (options.before_start) options.before_start(db);
  auto full = db.service_env();
  full["HTTP_ADDR"] = "127.0.0.1:0";
  for (auto& [k, v] : options.env) full[k] = v;
  std::vector<std::string> argv{service_binary()};
  if (options.descriptor_limit != 0) {
    argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(options.descriptor_limit) + " && exec \"$0\"",
            service_binary()};
  }
  child_.emplace(argv, full, folder_.string());
  const std::string marker = "http server Running on http://127.0.0.1:";
  if (!child_->wait_for_out(marker, 15s)) throw std::runtime_error("the service did not start: " + child_->out());
  std::smatch m;
  std::string out = child_->out();
  if (!std::regex_search(out, m, std::regex("Running on http://127\\.0\\.0\\.1:(\\d+)\n")))
    throw std::runtime_error("no port in: " + out);
  port_ = static_cast<uint16_t>(std::stoi(m[1]));
}

Service::~Service() {
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::optional<web::test::HttpReply> Service::request(std::string_view method, std::string_view target,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     std::optional<std::string_view> body) const {
  return web::test::request(port_, method, target, headers, body);
}

std::string get_json(const Service& s, const std::string& target, int status) {
  auto reply = s.request("GET", target);
  if (!reply) {
    ADD_FAILURE() << "no reply to GET " << target;
    return {};
  }
  EXPECT_EQ(reply->status, status) << target;
  EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8") << target;
  return reply->body;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

ServiceOptions in_jakarta() {
  return {.before_start = [](FreshDatabase& db) {
    db.sql("ALTER DATABASE " + db.name() + " SET timezone = 'Asia/Jakarta'", true);
  }};
}

std::string add_konsumen(const FreshDatabase& db, const std::string& columns, const std::string& values) {
  return db.sql("INSERT INTO konsumens (" + columns + ", created_date, updated_date) VALUES (" + values +
                ", '2024-05-01 13:59:58.25+00', '2024-05-01 14:00:00+00') RETURNING id");
}

}  // namespace selatan::tests
