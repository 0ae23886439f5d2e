// Validation errors: every rule is tested, each failure kept in order, the first one is the check result.
#include "platform/validation/validation.hpp"

#include <gtest/gtest.h>

using namespace selatan::validation;

// Feeds passing and failing values to one Validation and checks what it gathers: passing values
// leave no entry, failing ones append a key and a message, and the result carries the first
// failure alone.
TEST(Validation, KeepsEveryFailureInOrderAndReportsTheFirst) {
  Validation v;
  v.required("x", "Nik");
  v.required("  ", "Full_name");
  v.email("a@b", "Email");
  v.required(int64_t{0}, "Salary");
  v.required(int64_t{-3}, "Otr");
  ASSERT_TRUE(v.has_errors());
  ASSERT_EQ(v.errors().size(), 3u);
  EXPECT_EQ(v.errors()[0].key, "Full_name");
  // A key without a dot gets no label, so the message starts with the space and reads on from the
  // key, unlike the dotted key below.
  EXPECT_EQ(v.errors()[0].message, " Can not be empty");
  EXPECT_EQ(v.errors()[1].key, "Email");
  EXPECT_EQ(v.errors()[1].message, " Must be a valid email address");
  EXPECT_EQ(v.errors()[2].key, "Salary");
  EXPECT_EQ(v.result().error(), "Full_name Can not be empty");
}

TEST(Validation, GivesEmptyTextWhenEveryRuleHolds) {
  Validation v;
  v.required("x", "Nik");
  v.email("a@b.c", "Email");
  v.required(int64_t{1}, "Salary");
  EXPECT_FALSE(v.has_errors());
  EXPECT_TRUE(v.result());
}

TEST(Validation, LabelsADottedKeyWithTheTextAfterItsLastDot) {
  Validation v;
  v.required("", "Data.Nama.Name");
  ASSERT_EQ(v.errors().size(), 1u);
  EXPECT_EQ(v.errors()[0].key, "Data.Nama.Name");
  EXPECT_EQ(v.errors()[0].message, "Name Can not be empty");
}
