// Handlers' replies over HTTP: the JSON reply in each run mode and the values it writes, streamed lists, the
// status a handler gives, the plain error reply under every method, raw body replies, and what reaches a handler.
#include "platform/web/json_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/web/app.hpp"
#include "platform/web/http_client.hpp"
#include "platform/web/plain_error.hpp"
#include "platform/web/test_server.hpp"

using namespace selatan;
using namespace selatan::web;
using web::test::request;

namespace {

// The field order in fields() is the member order in the JSON the tests spell out: Id, Name, At.
// Reordering it changes the expected bytes.
struct Item {
  int64_t Id = 0;
  std::string Name;
  Time At;
  static constexpr auto fields() {
    return std::tuple{record::field("Id", &Item::Id), record::field("Name", &Item::Name),
                      record::field("At", &Item::At)};
  }
};

// Builds 2 January of the year at 03:00:00.5 UTC, shown at an offset of seven hours, so at(2024)
// is written as 2024-01-02T10:00:00.5+07:00. The half second checks that the fraction is written
// without trailing zeros. at(10000) gives a time past the range JSON can carry, for the error
// routes.
Time at(int year) {
  using namespace std::chrono;
  return Time::with_offset(Micros{date::sys_days{date::year{year} / 1 / 2}} + hours(3) + milliseconds(500), hours(7));
}

using boost::asio::awaitable;

// A route whose handler gives the reply `make` builds.
template <class Make>
void reply_route(Router& r, std::string_view method, std::string_view pattern, Make make) {
  // The handler keeps its own copy of make, because it runs on requests that come after
  // reply_route has returned. A refused registration records a fatal failure and leaves this
  // function, not its caller.
  ASSERT_TRUE(r.add(method, pattern, [make](Context& ctx) -> awaitable<Reply> { co_return make(ctx); }));
}
template <class Make>
void awaited_route(Router& r, std::string_view method, std::string_view pattern, Make make) {
  // Here make returns an awaitable itself, so the handler awaits it before it has a Reply;
  // reply_route takes makers that return the Reply directly.
  ASSERT_TRUE(r.add(method, pattern, [make](Context& ctx) -> awaitable<Reply> { co_return co_await make(ctx); }));
}

// The second item holds a default Time, which is written as 0001-01-01T00:00:00Z, so one list
// covers both an offset and a bare Z.
const std::vector<Item> items = {{1, "a", at(2024)}, {2, "b", Time{}}};

// Both members are declared with record::list, the form that json.lists is given in two_lists. The
// same type is also written whole by /lists/whole, which gives the bytes to compare with.
struct TwoLists {
  std::vector<Item> Items;
  std::vector<Item> More;
  static constexpr auto fields() {
    return std::tuple{record::list("Items", &TwoLists::Items), record::list("More", &TwoLists::More)};
  }
};

// Two streamed lists, the second one empty when asked; the number of sources that ran goes into a header.
awaitable<Reply> two_lists(JsonReplies json, bool second_holds) {
  // Both sources count into this local by reference. That holds because they are awaited inside
  // this coroutine, whose frame keeps the counter and the two lambdas alive until the lists are
  // done.
  int ran = 0;
  auto first = [&](auto&& emit) -> awaitable<Result<void>> {
    ++ran;
    emit(Item{1, "a", at(2024)});
    emit(Item{2, "b", Time{}});
    co_return Result<void>{};
  };
  // With second_holds false this source emits nothing and still returns success, so the test sees
  // an empty list and not a failed source.
  auto second = [&](auto&& emit) -> awaitable<Result<void>> {
    ++ran;
    if (second_holds) emit(Item{3, "c", Time{}});
    co_return Result<void>{};
  };
  Headers none;
  Result<Reply> listed = co_await json.lists<TwoLists>(std::move(none), first, second);
  Reply reply = std::move(listed.value());
  // Set after the await, since the count is final only once the sources have run. The reply may be
  // null by then, and the header still tells how many sources ran.
  reply.headers.set("X-Sources-Run", std::to_string(ran));
  co_return reply;
}

// A streamed list: its source's failure becomes the JSON text "Error" with status 500.
template <class Source>
awaitable<Reply> streamed(JsonReplies json, Source source) {
  // The source was taken by value, so it lives in this coroutine's frame while the list is being
  // written, even though the route's lambda passed a temporary.
  Result<Reply> listed = co_await json.list(source);
  if (!listed) co_return json.text("Error", 500);
  co_return std::move(listed.value());
}

// Registers the routes for one run mode. The handlers capture json by value because they run after
// this function has returned. Being a void function, it can use ASSERT_TRUE, which a constructor
// such as that of Replies cannot.
void add_routes(App& app, std::string_view run_mode) {
  auto& r = app.router();
  const JsonReplies json = JsonReplies::for_run_mode(run_mode);
  reply_route(r, "GET", "/empty", [json](Context&) { return json.value(std::optional<int64_t>()); });
  reply_route(r, "GET", "/list", [json](Context&) { return json.value(items); });
  // An optional without a value becomes null, while the empty vector of /none becomes []. The two
  // routes keep that difference under test.
  reply_route(r, "GET", "/never", [json](Context&) { return json.value(std::optional<std::vector<Item>>()); });
  reply_route(r, "GET", "/none", [json](Context&) { return json.value(std::vector<Item>{}); });
  // The bytes e2 80 a8 are the UTF-8 form of U+2028, a line separator that JSON text may hold but
  // that is expected here as an escape, like the angle brackets and the ampersand.
  reply_route(r, "GET", "/text", [json](Context&) { return json.text("a<b>&c\xe2\x80\xa8\""); });
  reply_route(r, "GET", "/number", [json](Context&) { return json.value(int64_t{-7}); });
  reply_route(r, "GET", "/status", [json](Context&) { return json.text("Error", 500); });
  reply_route(r, "GET", "/badtime", [json](Context&) { return json.value(Item{1, "x", at(10000)}); });
  reply_route(r, "GET", "/raw", [](Context&) {
    Reply reply;
    reply.headers.set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    reply.headers.set("Content-Disposition", "attachment; filename=\"daftar.xlsx\"");
    // The length is given because the bytes hold a NUL: built from the literal alone, the string
    // would end after four bytes and lose the last two.
    reply.body = std::string("PK\x03\x04\0\xff", 6);
    return reply;
  });
  // Joins header, body, bound parameter and unbound parameter with bars, so one reply shows what
  // reached the handler. The route binds no :none, and its part comes out empty.
  reply_route(r, "POST", "/echo/:id", [json](Context& ctx) {
    return json.text(std::string(ctx.request.headers.get("x-thing")) + "|" + ctx.request.body + "|" +
                     ctx.param(":id") + "|" + ctx.param(":none"));
  });
  awaited_route(r, "GET", "/streamed", [json](Context&) {
    return streamed(json, [](auto&& emit) -> awaitable<Result<void>> {
      for (const auto& item : items) emit(item);
      co_return Result<void>{};
    });
  });
  // A source that emits nothing gives null, not the [] that /none gives for an empty vector.
  awaited_route(r, "GET", "/streamed/none", [json](Context&) {
    return streamed(json, [](auto&&) -> awaitable<Result<void>> { co_return Result<void>{}; });
  });
  // The good item comes first, so the bad time is met when part of the list has already been
  // emitted.
  awaited_route(r, "GET", "/streamed/badtime", [json](Context&) {
    return streamed(json, [](auto&& emit) -> awaitable<Result<void>> {
      emit(Item{1, "x", at(2024)});
      emit(Item{2, "y", at(10000)});
      co_return Result<void>{};
    });
  });
  // Emits one item before it fails, so the test can tell whether that item leaks into the error
  // reply.
  awaited_route(r, "GET", "/streamed/fails", [json](Context&) {
    return streamed(json, [](auto&& emit) -> awaitable<Result<void>> {
      emit(Item{1, "x", at(2024)});
      co_return fail("the source broke off");
    });
  });
  awaited_route(r, "GET", "/lists/both", [json](Context&) { return two_lists(json, true); });
  awaited_route(r, "GET", "/lists/second-empty", [json](Context&) { return two_lists(json, false); });
  // Holds the same three records that two_lists emits. The tests compare the two bodies byte for
  // byte, so a change to one needs the same change in the other.
  reply_route(r, "GET", "/lists/whole", [json](Context&) {
    return json.value(TwoLists{{{1, "a", at(2024)}, {2, "b", Time{}}}, {{3, "c", Time{}}}});
  });
  reply_route(r, "GET", "/nothing", [](Context&) { return Reply{}; });
  // The co_return can't be reached, but it makes the lambda a coroutine. The exception therefore
  // comes out when the handler is awaited, not when it is called.
  ASSERT_TRUE(r.add("GET", "/throws", [](Context&) -> awaitable<Reply> {
    throw std::runtime_error("boom");
    co_return Reply{};
  }));
  // The plain error reply under every method, HEAD among them.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
    reply_route(r, method, "/base", [](Context&) { return plain_error(405, "Method Not Allowed"); });
  // Sets a header on the context's response rather than on a handler's Reply. The tests look for
  // it on an empty reply and on the 500 for a throwing handler.
  app.insert_filter("*", [](Context& ctx) {
    ctx.response.headers().set("X-Filtered", "yes");
  });
}

class Replies : public ::testing::Test {
 protected:
  // The routes are added before the server starts. GoogleTest builds a new fixture for each test,
  // so no test shares a server with another.
  explicit Replies(std::string run_mode = "prod") {
    add_routes(served.app, run_mode);
    served.start();
  }
  // Throws when no reply comes, because ASSERT macros can't be used in a function that returns a
  // value; GoogleTest reports the exception as a failure of the test.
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

// Content-Length must equal the byte count of the expected body and appear exactly once, so a
// length added twice fails even if both values agree.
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

TEST_F(Replies, WritesAStreamedListAsTheSameBytesAsTheWholeList) {
  expect_json(get("/streamed"), 200, get("/list").body);
  expect_json(get("/streamed/none"), 200, "null");
  // A source that breaks off leaves nothing of what it wrote in the reply the handler sends instead.
  expect_json(get("/streamed/fails"), 500, R"("Error")");
  // The streamed handler would have answered a failed result with the JSON text "Error". The plain
  // text expected here shows that a time out of range does not take that branch.
  auto bad = get("/streamed/badtime");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body, "Time.MarshalJSON: year outside of range [0,9999]\n");
}

TEST_F(Replies, WritesStreamedListsAsTheRecordHoldingThemOrNullWhenOneIsEmpty) {
  expect_json(get("/lists/both"), 200, get("/lists/whole").body);
  auto empty = get("/lists/second-empty");
  expect_json(empty, 200, "null");
  // The second list is empty and the reply is null, yet both sources must have run: 2, not 1.
  EXPECT_EQ(empty.header("X-Sources-Run"), "2");
}

TEST_F(DevReplies, IndentsAStreamedListAsTheWholeList) {
  expect_json(get("/streamed"), 200, get("/list").body);
  expect_json(get("/lists/both"), 200, get("/lists/whole").body);
  // Equal bodies alone would also pass if both were compact. Four spaces before Name show two
  // levels of indentation, the array and the object, and "b" shows the second item is there.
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
  // Null and the empty array stay on one line in the indented mode too, and the escapes are the
  // same as in prod.
  expect_json(get("/empty"), 200, "null");
  expect_json(get("/none"), 200, "[]");
  expect_json(get("/text"), 200, R"("a\u003cb\u003e\u0026c\u2028\"")");
}

TEST_F(Replies, SendsTheStatusTheHandlerGives) { expect_json(get("/status"), 500, R"("Error")"); }

TEST_F(Replies, TurnsATimeBeyondRangeIntoAPlainError500) {
  auto reply = get("/badtime");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "Time.MarshalJSON: year outside of range [0,9999]\n");
}

TEST_F(Replies, SendsThePlainErrorReplyUnderEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
    bool head = std::string_view(method) == "HEAD";
    auto reply = request(served.port(), method, "/base");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 405) << method;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    // "Method Not Allowed" is 18 bytes and the newline makes 19. HEAD must announce that same
    // length although its body is empty.
    EXPECT_EQ(reply->header("Content-Length"), "19");
    EXPECT_EQ(reply->body, head ? "" : "Method Not Allowed\n") << method;
  }
}

TEST_F(Replies, SendsRawBytesWithTheHandlersOwnHeaders) {
  auto reply = get("/raw");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"daftar.xlsx\"");
  EXPECT_EQ(reply.body, std::string("PK\x03\x04\0\xff", 6));
  EXPECT_EQ(reply.header("Content-Length"), "6");
}

TEST_F(Replies, HandsTheHandlerItsBodyHeadersAndParameters) {
  std::string body = "{\"Full_name\": \"A\"}\r\n";
  // The NUL is added separately, since a string made from a literal would stop at it. Together
  // with the quotes and the line break it checks that the body arrives byte for byte.
  body.push_back('\0');
  auto reply = request(served.port(), "POST", "/echo/12", {{"X-Thing", "v a l"}}, body);
  ASSERT_TRUE(reply);
  std::string expected;
  // The writer appends the expected JSON to the string, which saves spelling out the escapes of
  // the body by hand. The text ends in a bar because :none is empty.
  json::Writer(expected).string("v a l|" + body + "|12|");
  expect_json(*reply, 200, expected);
}

TEST_F(Replies, SendsAnEmpty200ForAnEmptyReply) {
  auto reply = get("/nothing");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), "0");
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("X-Filtered"), "yes");
}

// The reply carries the general text and not the exception's "boom". The header set by the filter
// still has to be on it.
TEST_F(Replies, ReplacesTheReplyOfAFailedHandlerWith500) {
  auto reply = get("/throws");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Internal Server Error\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Filtered"), "yes");
  // The server goes on serving.
  expect_json(get("/empty"), 200, "null");
}

}  // namespace
