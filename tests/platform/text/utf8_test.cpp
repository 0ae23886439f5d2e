// UTF-8 decoding, validity and encoding: tables of the edge cases, and every sequence of up to three bytes (four
// where the lead byte asks for four) against ICU's reading.
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

using namespace selatan;

namespace {

// ICU's verdict on the character at the start of s: its code point and length, or length 0 when invalid.
text::Utf8Char icu_decode(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  if (c < 0) return {text::replacement_character, 0};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out += static_cast<char>(b);
  return out;
}

}  // namespace

TEST(Utf8, DecodesTheCharacterAtAPlace) {
  struct Case {
    std::string text;
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {std::string(1, '\0'), 0, 0, 1},
      {"\x7F", 0, 0x7F, 1},
      {"x\xC3\xA9y", 1, 0xE9, 2},                      // é after an ASCII byte
      {"\xC2\x80", 0, 0x80, 2},                        // the first two-byte character
      {"\xDF\xBF", 0, 0x7FF, 2},                       // the last
      {"\xE0\xA0\x80", 0, 0x800, 3},                   // the first three-byte character
      {"\xE2\x80\xA8", 0, 0x2028, 3},                  // LINE SEPARATOR
      {"\xED\x9F\xBF", 0, 0xD7FF, 3},                  // just below the surrogates
      {"\xEE\x80\x80", 0, 0xE000, 3},                  // just above them
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4},             // the first four-byte character
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},            // the last code point
      {"\xC0\xAF", 0, text::replacement_character, 0},          // overlong "/"
      {"\xC1\xBF", 0, text::replacement_character, 0},          // overlong
      {"\xE0\x9F\xBF", 0, text::replacement_character, 0},      // overlong three bytes
      {"\xF0\x8F\xBF\xBF", 0, text::replacement_character, 0},  // overlong four bytes
      {"\xED\xA0\x80", 0, text::replacement_character, 0},      // a high surrogate
      {"\xED\xBF\xBF", 0, text::replacement_character, 0},      // a low surrogate
      {"\xF4\x90\x80\x80", 0, text::replacement_character, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, text::replacement_character, 0},  // no lead byte at all
      {"\xFF", 0, text::replacement_character, 0},
      {"\x80", 0, text::replacement_character, 0},              // a stray continuation byte
      {"\xC3", 0, text::replacement_character, 0},              // cut short at the end
      {"\xE2\x80", 0, text::replacement_character, 0},
      {"\xF0\x9F\x98", 0, text::replacement_character, 0},
      {"\xC3" "a", 0, text::replacement_character, 0},          // a continuation byte missing
      {"\xE2\x80" "a", 0, text::replacement_character, 0},
  };
  for (const auto& c : cases) {
    auto got = text::decode_utf8(c.text, c.at);
    EXPECT_EQ(got.length, c.length) << "at " << c.at << " of a text of " << c.text.size() << " bytes";
    EXPECT_EQ(static_cast<uint32_t>(got.code_point), static_cast<uint32_t>(c.code_point));
  }
}

TEST(Utf8, DecodesEverySequenceAsIcuDoes) {
  int differences = 0;
  auto check = [&](const std::string& s) {
    auto got = text::decode_utf8(s, 0);
    auto want = icu_decode(s);
    if ((got.length != want.length || got.code_point != want.code_point) && ++differences <= 5) {
      ADD_FAILURE() << "bytes " << std::hex << (static_cast<unsigned>(s[0]) & 0xFF) << " ...(" << std::dec
                    << s.size() << "): length " << got.length << ", ICU says " << want.length;
    }
  };
  // Every value of a byte that the lead byte makes matter; a few of each kind (ASCII, continuation, lead) else.
  const unsigned some[] = {0x00, 0x7F, 0x80, 0xA5, 0xBF, 0xC0};
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    check(bytes({b0}));
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      check(bytes({b0, b1}));
      for (unsigned b2 = 0; b2 < 256; ++b2) {
        if (b0 < 0xE0 && std::find(std::begin(some), std::end(some), b2) == std::end(some)) continue;
        check(bytes({b0, b1, b2}));
        if (b0 < 0xF0) continue;
        for (unsigned b3 : some) check(bytes({b0, b1, b2, b3}));
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(Utf8, TellsWhetherAWholeTextIsValid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"Jakarta \xE2\x80\x94 Bandung \xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xEF\xBF\xBD", true},
      {"ends cut \xE2\x80", false},
      {"\x80 starts with a continuation byte", false},
      {"an overlong \xC0\xAF in the middle", false},
      {"a surrogate \xED\xA0\x80", false},
      {"beyond \xF4\x90\x80\x80", false},
      {"caf\xE9 in Latin-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, EncodesEveryCodePointSoThatItDecodesBack) {
  int differences = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    text::append_utf8(s, cp);
    const std::size_t want_length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    auto got = text::decode_utf8(s, 0);
    if ((s.size() != want_length || got.length != want_length || got.code_point != cp) && ++differences <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " encodes to " << std::dec << s.size()
                    << " bytes that decode to length " << got.length;
  }
  EXPECT_EQ(differences, 0);
}

TEST(Utf8, AppendsAfterWhatIsThere) {
  std::string out = "x";
  text::append_utf8(out, text::replacement_character);
  text::append_utf8(out, U'y');
  EXPECT_EQ(out, "x" + std::string(text::replacement_character_utf8) + "y");
}
