// ASCII letter case: only A to Z and a to z change, bytes above 0x7F never do.
#include "platform/text/ascii_case.hpp"

#include <gtest/gtest.h>

using namespace selatan;

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(text::ascii_lower(c), upper ? static_cast<char>(b + 32) : c) << "byte " << b;
    EXPECT_EQ(text::ascii_upper(c), lower ? static_cast<char>(b - 32) : c) << "byte " << b;
  }
}

TEST(AsciiCase, LowersAndRaisesWholeTexts) {
  struct Case {
    std::string text, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"RunMode", "runmode", "RUNMODE"},
      {"Full_name", "full_name", "FULL_NAME"},
      {"[Dev] 42@x", "[dev] 42@x", "[DEV] 42@X"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // É and é stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::to_ascii_lower(c.text), c.lower);
    EXPECT_EQ(text::to_ascii_upper(c.text), c.upper);
  }
}

TEST(AsciiCase, ComparesWithoutRegardToLetterCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"TRANSFER-ENCODING", "Transfer-Encoding", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkee", false},
      {"amqp", "amqps", false},
      {"@", "`", false},                        // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},          // É and é: not ASCII
      {"\xE2\x84\xAA", "k", false},             // KELVIN SIGN is no ASCII K
      {std::string("a\0", 2), std::string("A\0", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(text::ascii_iequals(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}
