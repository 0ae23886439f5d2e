// Secret settings: the value from the environment or from the file its _FILE setting names, and the faults that
// stop the start (both given, a file that cannot be read or is empty), none of them showing the value.
#include "platform/settings/secret.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace selatan;

namespace {

// A folder of its own for the secret files, removed with it; the settings it names cleared.
class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/selatan-secret-XXXXXX";
    folder = mkdtemp(name);
    unsetenv("SELATAN_T_SECRET");
    unsetenv("SELATAN_T_SECRET_FILE");
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    unsetenv("SELATAN_T_SECRET");
    unsetenv("SELATAN_T_SECRET_FILE");
  }
  std::string file_with(const std::string& content) const {
    const auto path = folder / "secret";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path folder;
};

}  // namespace

TEST(SecretFileValue, TrimsOneFinalLineFeedAndNothingElse) {
  struct Case {
    std::string content, value;
  } cases[] = {
      {"pa ss", "pa ss"},       {"pa ss\n", "pa ss"},   {"pa ss\n\n", "pa ss\n"}, {"pa ss\r\n", "pa ss\r"},
      {" pa ss \n", " pa ss "}, {"\npa ss", "\npa ss"}, {"a\nb\n", "a\nb"},       {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::secret_file_value(c.content), c.value) << c.content;
}

TEST_F(SecretFiles, TakesTheValueFromTheVariableOrFromTheFile) {
  auto none = settings::secret("SELATAN_T_SECRET");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  setenv("SELATAN_T_SECRET", "from-env", 1);
  auto from_env = settings::secret("SELATAN_T_SECRET");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, std::optional<std::string>("from-env"));

  unsetenv("SELATAN_T_SECRET");
  setenv("SELATAN_T_SECRET_FILE", file_with("from file \n").c_str(), 1);
  auto from_file = settings::secret("SELATAN_T_SECRET");
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(*from_file, std::optional<std::string>("from file "));

  // An empty variable counts as not given, beside a file too.
  setenv("SELATAN_T_SECRET", "", 1);
  auto beside_empty = settings::secret("SELATAN_T_SECRET");
  ASSERT_TRUE(beside_empty) << beside_empty.error();
  EXPECT_EQ(*beside_empty, std::optional<std::string>("from file "));
}

TEST_F(SecretFiles, RefusesBothOrAFileThatCannotBeReadWithoutShowingTheValue) {
  const std::string missing = (folder / "absent").string();
  struct Case {
    std::string what, value, path, message;
  } cases[] = {
      {"both", "v4lue-in-env", (folder / "absent-too").string(),
       "the settings SELATAN_T_SECRET and SELATAN_T_SECRET_FILE are both set: give one of them"},
      {"missing", "", missing,
       "the setting SELATAN_T_SECRET_FILE names the file " + missing +
           ", which cannot be read: No such file or directory"},
      {"a folder", "", folder.string(),
       "the setting SELATAN_T_SECRET_FILE names the file " + folder.string() + ", which cannot be read: Is a directory"},
      {"endless", "", "/dev/zero",
       "the setting SELATAN_T_SECRET_FILE names the file /dev/zero, which cannot be read: it holds more than 64 KiB"},
      {"only a line feed", "", file_with("\n"),
       "the setting SELATAN_T_SECRET_FILE names the file " + folder.string() + "/secret, which is empty"},
  };
  for (const auto& c : cases) {
    setenv("SELATAN_T_SECRET", c.value.c_str(), 1);
    setenv("SELATAN_T_SECRET_FILE", c.path.c_str(), 1);
    auto got = settings::secret("SELATAN_T_SECRET");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.message) << c.what;
    EXPECT_EQ(got.error().find("v4lue"), std::string::npos) << c.what;
  }
}
