// LOG_FORMAT=json: the service's own lines on stderr (the access log, the failures' causes, the warnings) are one
// JSON object each, with every field of a request and its id, while the standard logger's lines keep their text
// and stdout keeps its lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

#include "platform/amqp/broker_client.hpp"
#include "platform/json/document.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;
using namespace std::chrono_literals;

namespace {

// The queues the consumer write reaches, emptied before and after the test, so that it leaves no message behind
// for whoever reads them next.
struct QueuesEmptied {
  // Stays empty when no test broker is found; empty() then does nothing.
  std::optional<amqp::Uri> broker;
  QueuesEmptied() {
    std::string why;
    broker = amqp::testing::test_broker(&why);
    empty();
  }
  ~QueuesEmptied() { empty(); }
  void empty() {
    if (!broker) return;
    // The queues are deleted whole, not drained message by message, so the count of waiting
    // messages does not matter.
    for (const char* queue : {"createKonsumens", "sendEmailToKonsumens"}) amqp::testing::delete_queue(*broker, queue);
  }
};

const std::string konsumen = R"({"Email":"a@b.test","Nik":"1","Full_name":"A","Legal_name":"A","Place_birth":"J",)"
                             R"("Date_birth":"1990-05-17","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line: "a\nb\n" gives two lines. A blank
  // line in the middle is kept as an empty string, which the JSON check below would then reject.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A member's text, "<null>" for null, "<none>" when missing, "<number>"/"<other>" for other kinds.
std::string text_of(const json::Value& object, const char* key) {
  const json::Value* v = object.member(key);
  if (!v) return "<none>";
  if (v->kind() == json::Value::Kind::null) return "<null>";
  if (v->is_string()) return v->text();
  return v->is_number() ? "<number>" : "<other>";
}

// A member's number, or -1 when it is missing or of another kind. The fields read with it are
// expected to be 0 or more, so -1 fails those checks without a separate test for presence.
double number_of(const json::Value& object, const char* key) {
  const json::Value* v = object.member(key);
  return v && v->is_number() ? v->number() : -1;
}

}  // namespace

TEST(JsonLog, EachLineOfTheServiceIsAnObjectWithTheRequestsFields) {
  // Declared before the service, so destroyed after it: the last emptying runs once the service
  // can no longer publish.
  const QueuesEmptied emptied;
  Service s({.env = {{"LOG_FORMAT", "json"}, {"ACCESS_LOG", "on"}}});
  // The query's value is searched for in the whole of stderr at the end, and the id sent here must
  // come back unchanged in the access line.
  auto listed = s.request("GET", "/konsumen/?secret=q-value", {{"X-Request-Id", "order-17:retry.2_b"}});
  ASSERT_TRUE(listed);
  // A path that is no route, with a quote and a backslash, which JSON escapes.
  auto missing = s.request("GET", "/no\"where\\");
  ASSERT_TRUE(missing);
  auto saved = s.request("POST", "/konsumen/", {{"Content-Type", "application/json"}}, konsumen);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // Makes the next lookup fail inside the database. It has to follow the POST, which needs the
  // table to answer 200.
  s.db.sql("ALTER TABLE konsumens RENAME TO gone");
  auto failed = s.request("GET", "/konsumen/7");
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 500);
  s.process().signal(SIGTERM);
  // The output is judged only after the process has ended, so that no line is still to come when
  // the lines are counted.
  const auto outcome = s.process().finish();

  // Stdout keeps the framework's line.
  EXPECT_TRUE(std::regex_search(outcome.out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[I\]  http server )"
                                                        R"(Running on http://127\.0\.0\.1:\d+\n)")))
      << outcome.out;
  std::vector<json::Value> objects;
  int sent_lines = 0;
  for (const std::string& line : lines_of(outcome.err)) {
    // The queue publication's line is the standard logger's, whatever the format.
    if (std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  \[x\] Sent send data)"))) {
      ++sent_lines;
      continue;
    }
    auto object = json::parse_document(line);
    ASSERT_TRUE(object) << line << ": " << object.error();
    ASSERT_TRUE(object->is_object()) << line;
    EXPECT_TRUE(std::regex_match(text_of(*object, "time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << line;
    objects.push_back(std::move(*object));
  }
  EXPECT_GE(sent_lines, 1) << outcome.err;

  // In the order the requests were sent, since access lines are matched to these rows by position.
  // The first id is the client's own; the others are read from the reply's header.
  const struct {
    const char* method;
    const char* route;  // "<null>" when none matched
    std::string path;
    int status;
    std::string request_id;
  } requests[] = {
      {"GET", "/konsumen/", "/konsumen/", 200, "order-17:retry.2_b"},
      {"GET", "<null>", "/no\"where\\", 404, missing->header("X-Request-Id")},
      {"POST", "/konsumen/", "/konsumen/", 200, saved->header("X-Request-Id")},
      {"GET", "/konsumen/:id", "/konsumen/7", 500, failed->header("X-Request-Id")},
  };
  // Points into objects, which must not grow from here on, or the pointers would dangle.
  std::vector<const json::Value*> access;
  for (const auto& o : objects)
    if (o.member("status")) access.push_back(&o);
  // Fatal, because the loop indexes both lists with one counter.
  ASSERT_EQ(access.size(), std::size(requests)) << outcome.err;
  for (std::size_t i = 0; i < access.size(); ++i) {
    const json::Value& line = *access[i];
    const auto& r = requests[i];
    SCOPED_TRACE(r.path);
    EXPECT_EQ(text_of(line, "level"), "info");
    // For the first request this is "GET /konsumen/ 200": the path is logged without its query.
    EXPECT_EQ(text_of(line, "msg"), std::string(r.method) + " " + r.path + " " + std::to_string(r.status));
    EXPECT_EQ(text_of(line, "method"), r.method);
    EXPECT_EQ(text_of(line, "route"), r.route);
    EXPECT_EQ(text_of(line, "path"), r.path);
    EXPECT_EQ(number_of(line, "status"), r.status);
    EXPECT_GT(number_of(line, "bytes"), 0);
    EXPECT_GE(number_of(line, "duration_ms"), 0);
    EXPECT_EQ(text_of(line, "request_id"), r.request_id);
    // Without this, an empty header and an empty logged id would compare equal and pass.
    EXPECT_EQ(r.request_id.empty(), false);
    EXPECT_EQ(text_of(line, "actor"), "anonymous");
    EXPECT_EQ(text_of(line, "client"), "127.0.0.1");
    EXPECT_EQ(text_of(line, "cut"), "<none>");
  }
  // The logged count has to exceed the body alone.
  EXPECT_GT(number_of(*access[0], "bytes"), static_cast<double>(listed->body.size()));

  std::vector<const json::Value*> errors;
  for (const auto& o : objects)
    if (text_of(o, "level") == "error") errors.push_back(&o);
  // One error for four requests: the 404 leaves only its access line, the 500 leaves both.
  ASSERT_EQ(errors.size(), 1u) << outcome.err;
  const json::Value& cause = *errors[0];
  // The cause names the route's pattern, where the access line's msg has the actual path,
  // /konsumen/7.
  EXPECT_EQ(text_of(cause, "msg"), "selatan: GET /konsumen/:id failed: database: ERROR: relation \"konsumens\" does "
                                   "not exist (SQLSTATE 42P01) (request " + failed->header("X-Request-Id") + ")");
  EXPECT_EQ(text_of(cause, "method"), "GET");
  EXPECT_EQ(text_of(cause, "route"), "/konsumen/:id");
  EXPECT_EQ(text_of(cause, "kind"), "database");
  EXPECT_EQ(text_of(cause, "request_id"), failed->header("X-Request-Id"));
  // Access lines were checked to be of level info, so the two lists share no object; four and one
  // must make up all five.
  EXPECT_EQ(objects.size(), access.size() + errors.size()) << outcome.err;
  EXPECT_EQ(outcome.err.find("q-value"), std::string::npos) << outcome.err;
}

// The start-up's warning is an object too; the text form stays the default.
TEST(JsonLog, TheWarningIsAnObjectAndTextStaysTheDefault) {
  FreshDatabase db;
  const std::string warning = "selatan: warning: the API is served on 0.0.0.0:0 without API_TOKEN: whoever "
                              "reaches it reads and writes every record";
  for (const char* format : {"json", "text", "<unset>"}) {
    SCOPED_TRACE(format);
    auto env = db.service_env();
    // Port 0 lets the system choose a free port. The warning quotes the address as set here, not
    // the port chosen.
    env["HTTP_ADDR"] = "0.0.0.0:0";
    env["LOG_FORMAT"] = format;
    Child service({service_binary()}, env);
    // Start-up has to be over before the signal. The text waited for stops ahead of the address,
    // whose port differs from run to run.
    ASSERT_TRUE(service.wait_for_out("http server Running on http://", 15s)) << service.out();
    service.signal(SIGTERM);
    const std::string err = service.finish().err;
    if (std::string(format) != "json") {
      EXPECT_EQ(err, warning + "\n");
      continue;
    }
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    auto object = json::parse_document(lines[0]);
    ASSERT_TRUE(object) << err;
    // The whole list is compared, order included, so a request field such as route or request_id
    // in this line would fail here.
    EXPECT_EQ(object->keys(), (std::vector<std::string>{"time", "level", "msg"}));
    EXPECT_EQ(text_of(*object, "level"), "warning");
    EXPECT_EQ(text_of(*object, "msg"), warning);
  }
}
