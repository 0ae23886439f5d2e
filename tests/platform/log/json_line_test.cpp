// The console's JSON lines: one object a line, every byte of a message and a field kept (escaped), and the text
// form unchanged.
#include "platform/log/json_line.hpp"

#include <gtest/gtest.h>

#include "platform/json/document.hpp"

using namespace selatan;

// The line is checked twice, first as raw bytes for what a line-by-line reader needs, then parsed
// back to show that escaping lost nothing.
TEST(JsonLine, IsOneObjectThatKeepsEveryByteOfItsTexts) {
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(14) +
                  std::chrono::milliseconds(123);
  // The quotes, the backslash, the line feed, the tab and byte 0x01 may not stand raw in a JSON
  // string. The last three bytes are U+2028 in UTF-8, a line separator that JSON itself allows.
  const std::string awkward = "a \"quoted\" back\\slash, a\nline feed, a \t tab, \x01 and </tag> \xe2\x80\xa8";
  // Only the message gets an extra line feed at its end, so the msg check shows that this one is
  // dropped while the one inside stays.
  const std::string line =
      log::json_line(at, "error", awkward + "\n",
                     {{"path", std::string_view(awkward)}, {"status", std::int64_t{500}}, {"duration_ms", 0.25},
                      {"cut", true}, {"actor", std::monostate()}});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // rfind from position 0 can match only at the start, so 0 means that the line begins with this
  // text.
  EXPECT_EQ(line.rfind(R"({"time":"2026-12-17T14:00:00.123Z","level":"error","msg":)", 0), 0u) << line;
  auto object = json::parse_document(line);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->keys(),
            (std::vector<std::string>{"time", "level", "msg", "path", "status", "duration_ms", "cut", "actor"}));
  EXPECT_EQ(object->member("msg")->text(), awkward);  // without the last line feed
  EXPECT_EQ(object->member("path")->text(), awkward);
  EXPECT_EQ(object->member("status")->number(), 500);
  EXPECT_EQ(object->member("duration_ms")->number(), 0.25);
  EXPECT_TRUE(object->member("cut")->boolean());
  EXPECT_EQ(object->member("actor")->kind(), json::Value::Kind::null);
}

TEST(JsonLine, TheTextFormWritesTheLineAsItIs) {
  EXPECT_EQ(log::formatted_line(log::Format::text, "error", "selatan: a line"), "selatan: a line\n");
  // The text form leaves the fields out and adds no second line feed to a line that has one.
  EXPECT_EQ(log::formatted_line(log::Format::text, "error", "selatan: a line\n", {{"kind", std::string_view("x")}}),
            "selatan: a line\n");
  const std::string json = log::formatted_line(log::Format::json, "warning", "selatan: a line\n");
  auto object = json::parse_document(json);
  ASSERT_TRUE(object) << json;
  EXPECT_EQ(object->member("level")->text(), "warning");
  EXPECT_EQ(object->member("msg")->text(), "selatan: a line");
}
