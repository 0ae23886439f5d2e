// Trimming a text at both ends, by the ASCII blanks and by a set of bytes given.
#include "platform/text/trim.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace selatan;

TEST(Trim, CutsAsciiBlanksAtBothEnds) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"key", "key"},
      {"  key = value \r", "key = value"},
      {"\vvalue\f", "value"},
      {"a  b", "a  b"},                         // blanks inside stay
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NO-BREAK SPACE is not an ASCII blank
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.text), c.want) << c.text;
}

TEST(Trim, CutsTheBytesGiven) {
  struct Case {
    std::string text, cut, want;
  } cases[] = {
      {"/konsumen/1/", "/", "konsumen/1"},
      {"///", "/", ""},
      {" /v1/:id/ \t", "/ \t", "v1/:id"},
      {"\t value \n", " \t", "value \n"},      // a line feed outside the set stays
      {"abc", "", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.text, c.cut), c.want) << c.text;
}
