// Settings from the environment: defaults, empty values, required settings.
#include "platform/settings/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace selatan;

TEST(Settings, UsesTheDefaultOnlyWhenTheVariableIsUnsetOrEmpty) {
  // The last argument, 1, overwrites a value inherited from the environment, so the outcome
  // doesn't depend on where the test runs.
  setenv("SELATAN_T_A", "given", 1);
  setenv("SELATAN_T_B", "", 1);
  unsetenv("SELATAN_T_C");
  EXPECT_EQ(settings::value_or("SELATAN_T_A", "d"), "given");
  EXPECT_EQ(settings::value_or("SELATAN_T_B", "d"), "d");
  EXPECT_EQ(settings::value_or("SELATAN_T_C", "d"), "d");
}

TEST(Settings, NamesAMissingRequiredSetting) {
  unsetenv("SELATAN_T_REQ");
  auto missing = settings::required("SELATAN_T_REQ");
  // Stops the test here if a value came back, since the next line reads the error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the setting SELATAN_T_REQ is required but not set");
  setenv("SELATAN_T_REQ", "x", 1);
  EXPECT_EQ(settings::required("SELATAN_T_REQ").value(), "x");
}
