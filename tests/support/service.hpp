// The service as a child process serving its API on an ephemeral loopback port, over a fresh database, in a
// working folder of its own (for conf/app.conf and static/excel).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/http_client.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

namespace selatan::tests {

struct ServiceOptions {
  std::map<std::string, std::string> env;         // settings beside those of the fresh database
  bool export_folder = true;                      // make static/excel in the working folder
  std::string app_conf;                           // text of conf/app.conf, none when empty
  std::function<void(FreshDatabase&)> before_start;  // runs on the empty database before the service starts
  int descriptor_limit = 0;                       // when not 0, the service may open no more descriptors
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();

  FreshDatabase db;
  const std::filesystem::path& folder() const { return folder_; }
  uint16_t port() const { return port_; }
  Child& process() { return *child_; }

  std::optional<web::test::HttpReply> request(std::string_view method, std::string_view target,
                                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                                              std::optional<std::string_view> body = std::nullopt) const;

 private:
  std::filesystem::path folder_;
  std::optional<Child> child_;
  uint16_t port_ = 0;
};

// Options whose database has the zone Asia/Jakarta, in which the service reads and writes times.
ServiceOptions in_jakarta();

// The body of a GET reply that is JSON, checking its status and Content-Type; empty text, and a failure, when no
// reply came.
std::string get_json(const Service& s, const std::string& target, int status = 200);

// How often part occurs in text.
int occurrences(const std::string& text, const std::string& part);

// Adds a consumer row by SQL and returns its id.
std::string add_konsumen(const FreshDatabase& db, const std::string& columns, const std::string& values);

}  // namespace selatan::tests
