// A reply that went out, as the metrics count it: what main hands over from the server's report of each request.
#pragma once

#include <chrono>
#include <string_view>

namespace selatan::operations {

struct ServedReply {
  std::string_view route;   // the matched route's template; empty when none matched
  std::string_view method;  // as received
  int status = 0;
  std::chrono::steady_clock::duration took{};  // from the whole request read to the last byte of the reply sent
  bool cut = false;          // the reply did not reach its client whole
  std::string_view failure;  // the kind of failure the reply reports ("database", "broker", "file"); empty for none
};

}  // namespace selatan::operations
