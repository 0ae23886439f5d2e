// The console line formats, checked under a fixed local zone.
#include "platform/log/lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace selatan;
using namespace std::chrono;

// The formats print local time, so the expected texts hold only if the zone is the same on every
// machine that runs them.
class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument replaces a TZ that is already set; tzset then makes the C library read the
    // new value.
    setenv("TZ", "Asia/Jakarta", 1);
    tzset();
  }
  // 2024-05-01 13:59:58.123 UTC is 20:59:58.123 in Jakarta.
  system_clock::time_point at = sys_days{year{2024} / 5 / 1} + 13h + 59min + 58s + 123ms;
};

// A line gains a newline only if its text lacks one. Of the three formats, only the debug line
// prints milliseconds.
TEST_F(LogLines, FormatsEachLineInTheLocalZone) {
  EXPECT_EQ(log::debug_line("Filters init... ", at), "2024/05/01 20:59:58.123 [D]  Filters init... \n");
  EXPECT_EQ(log::orm_line("Detect DB timezone: X y", at), "[ORM]2024/05/01 20:59:58 Detect DB timezone: X y\n");
  EXPECT_EQ(log::standard_line(" [x] Sent send data\n", at), "2024/05/01 20:59:58  [x] Sent send data\n");
  EXPECT_EQ(log::standard_line("open static/excel/a.xlsx: no such file", at),
            "2024/05/01 20:59:58 open static/excel/a.xlsx: no such file\n");
}

TEST_F(LogLines, PadsShortFieldsWithZeros) {
  // Subtracting 7h turns the local time into UTC, here 17:03:04.005 on 1 January, so the date must
  // also roll over to the 2nd.
  auto early = sys_days{year{2025} / 1 / 2} + 3min + 4s + 5ms - 7h;  // 2025-01-02 00:03:04.005 local
  EXPECT_EQ(log::debug_line("m", early), "2025/01/02 00:03:04.005 [D]  m\n");
}
