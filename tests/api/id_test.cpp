// Reading the id of a path segment.
#include <gtest/gtest.h>

#include "api/id.hpp"

// Runs parse_id over a table of texts: a stray character gives 0 even after digits too many for
// int64_t, while digits alone stop at the bound, so 9223372036854775808 gives INT64_MAX.
TEST(PathId, ReadsASignedDecimalOrGivesZeroOrTheNearestBound) {
  struct Case {
    const char* text;
    int64_t id;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {" 7", 0},
      {"7 ", 0},
      {"7.0", 0},
      {"1_000", 0},
      {"abc", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"99999999999999999999x", 0},
  };
  // The quotes make an empty text or a stray space visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(selatan::api::parse_id(c.text), c.id) << '"' << c.text << '"';
}
