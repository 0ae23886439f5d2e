// The JSON writer: escaping, compact and indented layout, times.
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace selatan;

namespace {
std::string escaped(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}
}  // namespace

TEST(JsonWriter, EscapesTheCharactersEveryReplyEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                          // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonWriter, FindsEveryByteThatNeedsCareWhereverItStandsInALongString) {
  // Plain runs are scanned a word at a time: a byte that needs care must be caught at every position of a word,
  // next to the bytes just below and above it, and keys must be caught the same way.
  std::vector<std::string> specials = {std::string(1, '\0'), "\x1f", "\"", "\\", "<", ">", "&", "\x80", "\xff",
                                       "\xc3\xa9", "\xe2\x80\xa8"};
  for (const auto& special : specials) {
    const std::string alone = escaped(special);
    for (std::size_t at = 0; at < 19; ++at) {
      const std::string before(at, ' '), after(19 - at, '!');  // 0x20 and 0x21 sit next to the control bytes
      EXPECT_EQ(escaped(before + special + after), "\"" + before + alone.substr(1, alone.size() - 2) + after + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at;
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key(before + special + after);
      w.null();
      w.end_object();
      EXPECT_EQ(out, "{\"" + before + alone.substr(1, alone.size() - 2) + after + "\":null}");
    }
  }
  EXPECT_EQ(escaped(std::string(100, '=') + "\x7f?;"), "\"" + std::string(100, '=') + "\x7f?;\"");
}

TEST(JsonWriter, WritesCompactAndIndentedLayouts) {
  auto build = [](bool indent) {
    std::string out;
    json::Writer w(out, indent);
    w.begin_array();
    w.begin_object();
    w.key("Id");
    w.integer(-1);
    w.key("List");
    w.begin_array();
    w.end_array();
    w.key("Obj");
    w.begin_object();
    w.end_object();
    w.key("S");
    w.string("x");
    w.end_object();
    w.null();
    w.end_array();
    return out;
  };
  EXPECT_EQ(build(false), R"([{"Id":-1,"List":[],"Obj":{},"S":"x"},null])");
  EXPECT_EQ(build(true),
            "[\n  {\n    \"Id\": -1,\n    \"List\": [],\n    \"Obj\": {},\n    \"S\": \"x\"\n  },\n  null\n]");
}

TEST(JsonWriter, RefusesATimeBeyondYear9999AndLeavesTheOutputAlone) {
  std::string out;
  json::Writer w(out);
  Time t = Time::with_offset(Micros{date::sys_days{date::year{10000} / 1 / 1}}, std::chrono::seconds{0});
  w.time(t);
  ASSERT_TRUE(w.failure()) << "no error";
  EXPECT_EQ(w.failure()->text, "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(out, "");
}
