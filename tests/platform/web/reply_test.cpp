// The controller base over HTTP: the JSON reply in each run mode, the json slot's values, first-status-wins,
// the plain error reply, the 405 method handlers, raw body replies, and what reaches an action.
#include "platform/web/controller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/web/http_client.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan;
using namespace selatan::web;
using web::test::request;

namespace {

struct Item {
  int64_t Id = 0;
  std::string Name;
  Time At;
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Item::Id), record::field("Name", &Item::Name),
                      record::field("At", &Item::At)};
  }
};

Time at(int year) {
  using namespace std::chrono;
  return Time::with_offset(Micros{date::sys_days{date::year{year} / 1 / 2}} + hours(3) + milliseconds(500), hours(7));
}

struct ReplyController : Controller {
  void Empty() { ServeJSON(); }
  void List() {
    Data["json"] = Json(std::vector<Item>{{1, "a", at(2024)}, {2, "b", Time{}}});
    ServeJSON();
  }
  void NeverMade() {
    Data["json"] = Json(std::optional<std::vector<Item>>());
    ServeJSON();
  }
  void EmptyList() {
    Data["json"] = Json(std::vector<Item>{});
    ServeJSON();
  }
  void Text() {
    Data["json"] = Json("a<b>&c\xe2\x80\xa8\"");
    ServeJSON();
  }
  void Number() {
    Data["json"] = Json(-7);
    ServeJSON();
  }
  void FirstStatus() {
    SetStatus(500);
    SetStatus(200);
    Data["json"] = Json("Error");
    ServeJSON();
  }
  void BadTime() {
    Data["json"] = Json(Item{1, "x", at(10000)});
    ServeJSON();
  }
  void Raw() {
    SetHeader("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    SetHeader("Content-Disposition", "attachment; filename=\"daftar.xlsx\"");
    Write(std::string("PK\x03\x04\0\xff", 6));
  }
  void Echo() {
    Data["json"] = Json(std::string(Header("x-thing")) + "|" + Body() + "|" + Param(":id") + "|" + Param(":none"));
    ServeJSON();
  }
  // Lists written as their elements arrive.
  void Streamed() {
    ServeJSONList([](auto&& emit) {
      for (const auto& item : std::vector<Item>{{1, "a", at(2024)}, {2, "b", Time{}}}) emit(item);
    });
  }
  void StreamedNone() {
    ServeJSONList([](auto&&) {});
  }
  void StreamedBadTime() {
    ServeJSONList([](auto&& emit) {
      emit(Item{1, "x", at(2024)});
      emit(Item{2, "y", at(10000)});
    });
  }
  void StreamedSourceFails() {
    try {
      ServeJSONList([](auto&& emit) {
        emit(Item{1, "x", at(2024)});
        throw std::runtime_error("the source broke off");
      });
    } catch (const std::runtime_error&) {
      SetStatus(500);
      Data["json"] = Json("Error");
      ServeJSON();
    }
  }
  void Nothing() {}
  void Throws() {
    SetStatus(201);
    SetHeader("Content-Type", "application/json; charset=utf-8");
    Write("{\"partial\":");
    throw std::runtime_error("boom");
  }
};

struct TwoLists {
  std::vector<Item> Items;
  std::vector<Item> More;
  static constexpr auto fields() {
    return std::tuple{record::list("Items", &TwoLists::Items), record::list("More", &TwoLists::More)};
  }
};

// Two streamed lists, the second one empty when asked; the number of sources that ran goes into a header.
struct ListsController : Controller {
  void Both() { serve(true); }
  void SecondEmpty() { serve(false); }
  void serve(bool second_holds) {
    int ran = 0;
    ServeJSONLists<TwoLists>(
        [&](auto&& emit) {
          ++ran;
          emit(Item{1, "a", at(2024)});
          emit(Item{2, "b", Time{}});
        },
        [&](auto&& emit) {
          ++ran;
          if (second_holds) emit(Item{3, "c", Time{}});
        });
    SetHeader("X-Sources-Run", std::to_string(ran));
  }
  void Whole() {
    Data["json"] = Json(TwoLists{{{1, "a", at(2024)}, {2, "b", Time{}}}, {{3, "c", Time{}}}});
    ServeJSON();
  }
};

void add_routes(App& app) {
  auto& r = app.router();
  r.add("GET", "/empty", &ReplyController::Empty);
  r.add("GET", "/list", &ReplyController::List);
  r.add("GET", "/never", &ReplyController::NeverMade);
  r.add("GET", "/none", &ReplyController::EmptyList);
  r.add("GET", "/text", &ReplyController::Text);
  r.add("GET", "/number", &ReplyController::Number);
  r.add("GET", "/first", &ReplyController::FirstStatus);
  r.add("GET", "/badtime", &ReplyController::BadTime);
  r.add("GET", "/raw", &ReplyController::Raw);
  r.add("POST", "/echo/:id", &ReplyController::Echo);
  r.add("GET", "/streamed", &ReplyController::Streamed);
  r.add("GET", "/streamed/none", &ReplyController::StreamedNone);
  r.add("GET", "/streamed/badtime", &ReplyController::StreamedBadTime);
  r.add("GET", "/streamed/fails", &ReplyController::StreamedSourceFails);
  r.add("GET", "/lists/both", &ListsController::Both);
  r.add("GET", "/lists/second-empty", &ListsController::SecondEmpty);
  r.add("GET", "/lists/whole", &ListsController::Whole);
  r.add("GET", "/nothing", &ReplyController::Nothing);
  r.add("GET", "/throws", &ReplyController::Throws);
  // The plain method handlers of the base, each reached by a route of its own method.
  r.add<ReplyController>("GET", "/base", &Controller::Get);
  r.add<ReplyController>("POST", "/base", &Controller::Post);
  r.add<ReplyController>("PUT", "/base", &Controller::Put);
  r.add<ReplyController>("DELETE", "/base", &Controller::Delete);
  r.add<ReplyController>("PATCH", "/base", &Controller::Patch);
  r.add<ReplyController>("HEAD", "/base", &Controller::Head);
  r.add<ReplyController>("OPTIONS", "/base", &Controller::Options);
  app.insert_filter("*", FilterStage::BeforeRouter, [](Context& ctx) {
    ctx.response.headers().set("X-Filtered", "yes");
  });
}

class Replies : public ::testing::Test {
 protected:
  explicit Replies(std::string run_mode = "prod") : served(Config{run_mode, {}, {}}) {
    add_routes(served.app);
    served.start();
  }
  web::test::HttpReply get(std::string_view target) {
    auto reply = request(served.port(), "GET", target);
    if (!reply) throw std::runtime_error("no reply to " + std::string(target));
    return *reply;
  }
  web::test::ServedApp served;
};

struct DevReplies : Replies {
  DevReplies() : Replies("dev") {}
};

void expect_json(const web::test::HttpReply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(reply.count("Content-Length"), 1);
  EXPECT_EQ(reply.body, body);
}

TEST_F(Replies, SendsCompactJsonInProd) {
  expect_json(get("/list"), 200,
              R"([{"Id":1,"Name":"a","At":"2024-01-02T10:00:00.5+07:00"},{"Id":2,"Name":"b","At":"0001-01-01T00:00:00Z"}])");
  expect_json(get("/empty"), 200, "null");
  expect_json(get("/never"), 200, "null");
  expect_json(get("/none"), 200, "[]");
  expect_json(get("/number"), 200, "-7");
  expect_json(get("/text"), 200, R"("a\u003cb\u003e\u0026c\u2028\"")");
}

TEST_F(Replies, WritesAStreamedListAsTheSameBytesAsTheListInTheSlot) {
  expect_json(get("/streamed"), 200, get("/list").body);
  expect_json(get("/streamed/none"), 200, "null");
  // A source that breaks off leaves nothing of what it wrote in the reply the action sends instead.
  expect_json(get("/streamed/fails"), 500, R"("Error")");
  auto bad = get("/streamed/badtime");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body, "Time.MarshalJSON: year outside of range [0,9999]\n");
}

TEST_F(Replies, WritesStreamedListsAsTheRecordHoldingThemOrNullWhenOneIsEmpty) {
  expect_json(get("/lists/both"), 200, get("/lists/whole").body);
  auto empty = get("/lists/second-empty");
  expect_json(empty, 200, "null");
  EXPECT_EQ(empty.header("X-Sources-Run"), "2");
}

TEST_F(DevReplies, IndentsAStreamedListAsTheListInTheSlot) {
  expect_json(get("/streamed"), 200, get("/list").body);
  expect_json(get("/lists/both"), 200, get("/lists/whole").body);
  EXPECT_NE(get("/streamed").body.find("\n    \"Name\": \"b\""), std::string::npos);
}

TEST_F(DevReplies, SendsIndentedJsonInAnyOtherRunMode) {
  expect_json(get("/list"), 200,
              "[\n"
              "  {\n"
              "    \"Id\": 1,\n"
              "    \"Name\": \"a\",\n"
              "    \"At\": \"2024-01-02T10:00:00.5+07:00\"\n"
              "  },\n"
              "  {\n"
              "    \"Id\": 2,\n"
              "    \"Name\": \"b\",\n"
              "    \"At\": \"0001-01-01T00:00:00Z\"\n"
              "  }\n"
              "]");
  expect_json(get("/empty"), 200, "null");
  expect_json(get("/none"), 200, "[]");
  expect_json(get("/text"), 200, R"("a\u003cb\u003e\u0026c\u2028\"")");
}

TEST_F(Replies, KeepsTheFirstStatusWritten) { expect_json(get("/first"), 500, R"("Error")"); }

TEST_F(Replies, TurnsATimeBeyondRangeIntoAPlainError500) {
  auto reply = get("/badtime");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "Time.MarshalJSON: year outside of range [0,9999]\n");
}

TEST_F(Replies, AnswersEveryPlainMethodHandlerWith405) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
    bool head = std::string_view(method) == "HEAD";
    auto reply = request(served.port(), method, "/base");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 405) << method;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->header("Content-Length"), "19");
    EXPECT_EQ(reply->body, head ? "" : "Method Not Allowed\n") << method;
  }
}

TEST_F(Replies, SendsRawBytesWithTheActionsOwnHeaders) {
  auto reply = get("/raw");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"daftar.xlsx\"");
  EXPECT_EQ(reply.body, std::string("PK\x03\x04\0\xff", 6));
  EXPECT_EQ(reply.header("Content-Length"), "6");
}

TEST_F(Replies, HandsTheActionItsBodyHeadersAndParameters) {
  std::string body = "{\"Full_name\": \"A\"}\r\n";
  body.push_back('\0');
  auto reply = request(served.port(), "POST", "/echo/12", {{"X-Thing", "v a l"}}, body);
  ASSERT_TRUE(reply);
  std::string expected;
  json::Writer(expected).string("v a l|" + body + "|12|");
  expect_json(*reply, 200, expected);
}

TEST_F(Replies, SendsAnEmpty200ForAnActionWithoutReply) {
  auto reply = get("/nothing");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), "0");
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("X-Filtered"), "yes");
}

TEST_F(Replies, ReplacesAFailedActionsPartialReplyWith500) {
  auto reply = get("/throws");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Internal Server Error\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Filtered"), "yes");
  // The server goes on serving.
  expect_json(get("/empty"), 200, "null");
}

}  // namespace
