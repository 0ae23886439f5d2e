// The failed requests' lines: one line whatever the cause's text holds, every secret hidden, and the log's bound on
// lines with the count of those it left out.
#include "service/failure_log.hpp"

#include "platform/json/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace selatan;
using namespace std::chrono_literals;

// Checks the text makers by exact comparison with hand-written lines, then drives the log that
// puts such lines under a limit. Each log under test gets a sink that appends to a vector and a
// clock that the test supplies, so a second passes only when the test moves the time, and nothing
// sleeps. Failed requests, database messages and unwritten audit events all enter one log. What it
// leaves out is counted and told later, by the next entry in a new second or by a flush, so the
// order of calls and clock steps decides which index each line has.
TEST(FailureLine, IsOneLineAndNeverShowsASecret) {
  // One secret begins another, so the longer must be hidden whole: masking "pa55" first would turn
  // "pa55word" into "***word" and show its tail. Secrets that touch are masked one by one, so
  // "tokpa55" gives six asterisks.
  const std::vector<std::string> secrets = {"pa55", "pa55word", "", "tok"};
  struct Case {
    const char* name;
    std::string method, route;
    web::FailureKind kind;
    std::string text;
    std::string line;
    // Last in the struct so that cases without an id can omit it; it is then empty and the line
    // has no "(request ...)" part.
    std::string request_id;
  } cases[] = {
      {"the cause as given", "GET", "/konsumen/:id", web::FailureKind::database,
       R"(ERROR: relation "konsumens" does not exist (SQLSTATE 42P01))",
       "selatan: GET /konsumen/:id failed: database: ERROR: relation \"konsumens\" does not exist (SQLSTATE 42P01)\n"},
      {"a secret wherever it stands, and one that holds another whole", "POST", "/konsumen/",
       web::FailureKind::broker, "pa55word at amqp://u:pa55@h and tokpa55",
       "selatan: POST /konsumen/ failed: broker: *** at amqp://u:***@h and ******\n"},
      {"line breaks and other controls as blanks", "GET", "/konsumen_excel/:filename", web::FailureKind::file,
       "open x.xlsx:\r\nno such\tfile\n", "selatan: GET /konsumen_excel/:filename failed: file: open x.xlsx:  no such file \n"},
      {"a method with blanks and controls, no route", "GE T\n", "", web::FailureKind::database, "lost",
       "selatan: GE?T? - failed: database: lost\n"},
      {"the request's id at the end", "PUT", "/transaksi/:id", web::FailureKind::database, "lost",
       "selatan: PUT /transaksi/:id failed: database: lost (request req-7:a.b_c)\n", "req-7:a.b_c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::failure_line(c.method, c.route, {c.kind, c.text}, secrets, c.request_id), c.line) << c.name;
  }
}

// An audit event that could not be written: its request's method and path as sent, the database's text on one
// line without a secret, the request's id.
TEST(FailureLine, AnUnwrittenAuditEventIsOneLineAndNeverShowsASecret) {
  const std::vector<std::string> secrets = {"pa55"};
  struct Case {
    std::string method, path, cause, request_id, line;
  } cases[] = {
      {"GET", "/konsumen_excel/report", "ERROR:  relation \"audit_events\" does not exist\n", "4bf9",
       "selatan: GET /konsumen_excel/report audit event not written: database: ERROR:  relation \"audit_events\" "
       "does not exist  (request 4bf9)\n"},
      {"POST", "/konsumen/", "password pa55 refused", "",
       "selatan: POST /konsumen/ audit event not written: database: password *** refused\n"},
  };
  // The newline that ends the first cause becomes a blank, and the id's part brings its own, hence
  // two blanks before "(request 4bf9)".
  for (const Case& c : cases)
    EXPECT_EQ(service::unwritten_event_line(c.method, c.path, c.cause, secrets, c.request_id), c.line) << c.path;
}

// Follows the limit through three seconds of a hand-moved clock: 10 lines, then 2, then 9 and a
// last count, 22 in all.
TEST(FailureLog, WritesTenFailuresASecondAndTellsOfTheRestOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  std::vector<std::string> lines;
  // The sink copies each view into a string, and the clock reads `now` by reference, so assigning
  // `now` below moves the log's time.
  service::FailureLog log({"s3cret"}, [&lines](std::string_view line) { lines.emplace_back(line); },
                          [&now] { return now; });
  const web::FailureCause cause{web::FailureKind::database, "password s3cret refused"};
  web::ServedRequest failed{.method = "GET", .route = "/konsumen/:id", .status = 500, .cause = &cause};
  web::ServedRequest ok{.method = "GET", .route = "/konsumen/:id", .status = 200};

  for (int i = 0; i < 14; ++i) log.served(failed);
  // A served request without a cause writes no line and is not counted: the count told later is 4,
  // from the 14 failures alone.
  log.served(ok);
  // Still within the first second, so this flush must not tell the count yet.
  log.flush();
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& line : lines) EXPECT_EQ(line, "selatan: GET /konsumen/:id failed: database: password *** refused\n");

  now = start + 1s;
  // The first failure of a new second brings out the old count before its own line, which makes 10
  // + 2 = 12.
  log.served(failed);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], "selatan: 4 more failures not shown\n");
  EXPECT_EQ(lines[11], lines[0]);

  // One failure of this second is already written, so nine of these fit and one is left out: 12 +
  // 9 = 21 lines. The count line takes no place in the limit.
  for (int i = 0; i < 10; ++i) log.served(failed);  // the eleventh of this second
  now = start + 2s;
  log.flush();
  // The first flush tells the count and clears it; the second must add nothing.
  log.flush();
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[21], "selatan: 1 more failure not shown\n");
}

// The database client's messages: one line, marked as the database's, every secret hidden, under the same limit
// as the failures' lines.
TEST(FailureLog, WritesTheDatabaseClientsMessagesAsOneLineUnderTheSameLimit) {
  const std::vector<std::string> secrets = {"pa55"};
  EXPECT_EQ(service::notice_line("FATAL:  terminating connection due to administrator command\n", secrets),
            "selatan: database says: FATAL:  terminating connection due to administrator command\n");
  // Inside the message, carriage return and newline each become a blank; the newline at its end
  // adds none.
  EXPECT_EQ(service::notice_line("WARNING:  password pa55\r\nin two lines\n", secrets),
            "selatan: database says: WARNING:  password ***  in two lines\n");
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  service::FailureLog log(secrets, [&](std::string_view line) { lines.emplace_back(line); }, [&] { return now; });
  const web::FailureCause cause{web::FailureKind::database, "lost"};
  const web::ServedRequest failed{.method = "GET", .route = "/konsumen/:id", .status = 500, .cause = &cause};
  for (int i = 0; i < 5; ++i) log.served(failed);
  // The limit is shared: the five failures leave room for five of these notices, and the clock
  // stands still, so the other 15 stay out.
  for (int i = 0; i < 20; ++i) log.notice("NOTICE:  x\n");
  EXPECT_EQ(lines.size(), service::FailureLog::lines_per_second);
  EXPECT_EQ(lines.back(), "selatan: database says: NOTICE:  x\n");
}

// In JSON, each of the log's lines is one object whose message is the text line, with the request's fields; the
// same limit holds, and the count of the lines left out is a field of its own.
TEST(FailureLog, WritesJsonObjectsWithTheRequestsFieldsUnderTheSameLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  std::vector<std::string> lines;
  service::FailureLog log({"s3cret"}, [&lines](std::string_view line) { lines.emplace_back(line); },
                          [&now] { return now; }, log::Format::json);
  const web::FailureCause cause{web::FailureKind::broker, "password s3cret refused\n"};
  const web::ServedRequest failed{
      .method = "PUT", .route = "/konsumen/:id", .status = 500, .cause = &cause, .request_id = "r-1"};
  for (int i = 0; i < 12; ++i) log.served(failed);
  // Left out like the last two failures, so the count told later is 3, though its text calls them
  // all failures.
  log.notice("NOTICE:  x\n");
  now = start + 1s;
  log.unwritten_event("POST", "/konsumen/", "ERROR: gone", "");
  ASSERT_EQ(lines.size(), 12u);
  auto object = [&](std::size_t i) {
    auto parsed = json::parse_document(lines.at(i));
    EXPECT_TRUE(parsed) << lines.at(i);
    // The first newline must be the last character, so each object keeps to one line.
    EXPECT_EQ(lines.at(i).find('\n'), lines.at(i).size() - 1) << lines.at(i);
    return parsed ? *parsed : json::Value();
  };
  const json::Value first = object(0);
  EXPECT_EQ(first.keys(), (std::vector<std::string>{"time", "level", "msg", "method", "route", "kind", "request_id"}));
  EXPECT_EQ(first.member("level")->text(), "error");
  EXPECT_EQ(first.member("msg")->text(),
            "selatan: PUT /konsumen/:id failed: broker: password *** refused  (request r-1)");
  EXPECT_EQ(first.member("method")->text(), "PUT");
  EXPECT_EQ(first.member("route")->text(), "/konsumen/:id");
  EXPECT_EQ(first.member("kind")->text(), "broker");
  EXPECT_EQ(first.member("request_id")->text(), "r-1");
  const json::Value left_out = object(10);
  EXPECT_EQ(left_out.member("level")->text(), "warning");
  EXPECT_EQ(left_out.member("msg")->text(), "selatan: 3 more failures not shown");
  EXPECT_EQ(left_out.member("left_out")->number(), 3);
  const json::Value unwritten = object(11);
  EXPECT_EQ(unwritten.member("msg")->text(), "selatan: POST /konsumen/ audit event not written: database: ERROR: gone");
  EXPECT_EQ(unwritten.member("path")->text(), "/konsumen/");
  // An empty id keeps its key in the object, with null as the value.
  EXPECT_EQ(unwritten.member("request_id")->kind(), json::Value::Kind::null);
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}
