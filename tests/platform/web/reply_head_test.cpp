// A reply's head, written by hand, checked byte for byte against Beast's own serializer of the same reply: the
// status line and reason, the handler's fields in order, the dropped names and the cleaned values, Content-Length
// (none for 204 and 304, the GET body's length for HEAD) and the Connection field of each keep-alive choice.
#include "platform/web/reply_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>

#include "platform/web/plain_error.hpp"

using namespace selatan::web;
namespace http = boost::beast::http;

namespace {

struct Case {
  const char* name;
  int status;  // 0: none written
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  ReplyFraming framing;
};

// The reply as Beast frames it.
std::string beast_bytes(const Case& c) {
  http::response<http::string_body> res;
  res.version(c.framing.version);
  const int status = c.status ? c.status : 200;
  res.result(static_cast<unsigned>(status));
  const auto reason = status_text(status);
  res.reason(reason.empty() ? "Unknown" : std::string(reason));
  for (const auto& [name, value] : c.fields) {
    if (name == "Bad Name" || name == "Content-Length" || name == "transfer-encoding" || name == "Connection")
      continue;
    std::string clean = value;
    for (char& ch : clean)
      if (ch == '\r' || ch == '\n') ch = ' ';
    res.insert(name, clean);
  }
  if (status != 204 && status != 304) {
    res.content_length(c.body.size());
    if (!c.framing.head) res.body() = c.body;
  }
  res.keep_alive(c.framing.keep_alive);
  std::ostringstream out;
  out << res;
  return out.str();
}

}  // namespace

TEST(ReplyHead, WritesWhatBeastWouldWrite) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json; charset=utf-8"},
                                                                 {"X-Custom", "a"},
                                                                 {"X-Custom", "b"}};
  const std::vector<Case> cases = {
      {"ok, kept alive", 0, json, "[{\"Id\":1}]", {11, true, false}},
      {"created, closed", 201, json, "{}", {11, false, false}},
      {"HTTP/1.0 kept alive", 200, json, "x", {10, true, false}},
      {"HTTP/1.0 closed", 404, json, "not found\n", {10, false, false}},
      {"no content drops its body", 204, json, "ignored", {11, true, false}},
      {"not modified", 304, {}, "", {11, false, false}},
      {"HEAD keeps the length", 200, json, "0123456789", {11, true, true}},
      {"empty body", 200, {}, "", {11, true, false}},
      {"a status without reason", 599, {}, "?", {11, true, false}},
      {"framing fields and bad names dropped, line breaks cleaned", 500,
       {{"Content-Length", "5"},
        {"transfer-encoding", "chunked"},
        {"Connection", "upgrade"},
        {"Bad Name", "x"},
        {"X-Split", "one\r\nInjected: two"}},
       "Error\n",
       {11, true, false}},
  };
  for (const auto& c : cases) {
    Response r;
    if (c.status) r.set_status(c.status);
    for (const auto& [name, value] : c.fields) r.headers().add(name, value);
    r.write(c.body);
    std::string ours = reply_head(r, c.framing);
    if (reply_has_body(r, c.framing)) ours += r.body();
    EXPECT_EQ(ours, beast_bytes(c)) << c.name;
  }
}
