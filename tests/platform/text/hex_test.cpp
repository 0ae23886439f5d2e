// Hexadecimal digits: the value of every byte, and the digit texts.
#include "platform/text/hex.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace selatan;

// Checks hexadecimal digit reading over all 256 byte values against a small table, then checks
// that the upper and lower case digit texts read back to their own positions.
TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto at = digits.find(c);
    // The two tables run in parallel: 'A' is at index 16, where values holds 10.
    const int want = c != '\0' && at != std::string::npos ? values[at] : -1;
    EXPECT_EQ(text::hex_value(c), want) << "byte " << b;
    EXPECT_EQ(text::is_hex_digit(c), want >= 0) << "byte " << b;
  }
}

TEST(Hex, DigitTextsWriteEachNibble) {
  struct Case {
    std::string_view digits;
    std::string_view want;
  } cases[] = {{text::upper_hex_digits, "0123456789ABCDEF"}, {text::lower_hex_digits, "0123456789abcdef"}};
  for (const auto& c : cases) {
    // Stops the test on a mismatch, since the loop below indexes sixteen characters.
    ASSERT_EQ(c.digits, c.want);
    for (int v = 0; v < 16; ++v) EXPECT_EQ(text::hex_value(c.digits[static_cast<std::size_t>(v)]), v);
  }
}
