// ASCII control characters: every byte against the C library's own reading in the "C" locale, and the blank.
#include "platform/text/control.hpp"

#include <gtest/gtest.h>

#include <cctype>

using namespace selatan;

TEST(Control, EveryByteIsAControlCharacterExactlyWhenTheCLocaleSaysSo) {
  // A program that never calls setlocale runs in the "C" locale, where iscntrl holds for 0x00 to 0x1F and 0x7F.
  int controls = 0;
  for (int b = 0; b < 256; ++b) {
    const bool want = b < 128 && std::iscntrl(b) != 0;
    EXPECT_EQ(text::is_control(static_cast<unsigned char>(b)), want) << "byte " << b;
    controls += want;
  }
  EXPECT_EQ(controls, 33);
}

TEST(Control, TheBlankCountsOnlyWhereATextMustStayOneWord) {
  struct Case {
    char byte;
    bool control, control_or_blank;
  } cases[] = {
      {'\0', true, true},    {'\t', true, true},    {'\n', true, true},    {'\r', true, true},
      {'\x1f', true, true},  {' ', false, true},    {'!', false, false},   {'~', false, false},
      {'\x7f', true, true},  {'\x80', false, false}, {'\xa0', false, false}, {'\xc2', false, false},
      {'\xff', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_control(c.byte), c.control) << "byte " << +static_cast<unsigned char>(c.byte);
    EXPECT_EQ(text::is_control_or_blank(c.byte), c.control_or_blank) << "byte " << +static_cast<unsigned char>(c.byte);
  }
}
