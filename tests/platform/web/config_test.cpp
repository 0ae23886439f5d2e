// The configuration file: where it is found, the run mode it settles with the environment, its syntax and the
// errors of a file that cannot be read or parsed. Every case builds its own folders under a fresh temp folder.
#include "platform/web/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace selatan::web;
namespace fs = std::filesystem;

namespace {

// Loads configuration files from a private folder tree and checks which file is chosen, which run
// mode results and how the text is parsed. The fixture makes a work and a bin folder for each test
// and points the shared sources at them; a test then writes files, adjusts the sources and loads.
// The sources keep their changes within a test, so later steps build on the files and settings of
// earlier ones. One test instead reads the sources from the real process environment.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "selatan-web-config-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the string must be writable and
    // root may be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    sources.working_dir = root / "work";
    sources.exe_dir = root / "bin";
    fs::create_directories(sources.working_dir);
    fs::create_directories(sources.exe_dir);
  }
  void TearDown() override { fs::remove_all(root); }

  // Replaces an existing file. The temporary stream closes at the end of its statement, so the
  // text is on disk before the caller loads it.
  fs::path write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path root;
  ConfigSources sources;
};

TEST_F(ConfigFiles, StaysProdWhereNoFileIsFoundWhateverTheEnvironmentSays) {
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>("dev")}) {
    sources.runmode = mode;
    Config c = load_config(sources);
    EXPECT_EQ(c.run_mode, "prod");
    EXPECT_TRUE(c.file.empty());
  }
  // The name follows the environment's run mode: with SELATAN_RUNMODE=dev only dev.app.conf counts.
  write(sources.working_dir / "conf/app.conf", "RunMode = dev\n");
  // There is no test.app.conf, so the app.conf just written is passed over, and neither its "dev"
  // nor the environment's "test" comes through.
  sources.runmode = "test";
  EXPECT_EQ(load_config(sources).run_mode, "prod");
}

// A non-empty environment value wins, then RunMode from the file, then "prod". A RunMode below a
// section header does not count, as the last case shows.
TEST_F(ConfigFiles, SettlesTheRunModeFromTheEnvironmentThenTheFile) {
  struct Case {
    std::optional<std::string> env;
    std::string file_text;
    std::string run_mode;
  } cases[] = {
      {std::nullopt, "RunMode = dev\n", "dev"},
      {std::nullopt, "runmode=test", "test"},
      {std::nullopt, "AppName = selatan\n", "prod"},
      {std::nullopt, "RunMode =\n", "prod"},
      {std::nullopt, "", "prod"},
      {std::string("staging"), "RunMode = dev\n", "staging"},
      {std::string(""), "RunMode = dev\n", "dev"},  // an empty variable is no variable
      {std::nullopt, "[dev]\nRunMode = test\n", "prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_text);
    // Cases write under different names, so the folder is cleared to leave each one only its own
    // file.
    fs::remove_all(sources.working_dir / "conf");
    // "staging" gives staging.app.conf; an unset or empty variable gives app.conf.
    std::string name = c.env && !c.env->empty() ? *c.env + ".app.conf" : "app.conf";
    auto file = write(sources.working_dir / "conf" / name, c.file_text);
    sources.runmode = c.env;
    Config config = load_config(sources);
    EXPECT_EQ(config.run_mode, c.run_mode);
    EXPECT_EQ(config.file, file);
  }
}

TEST_F(ConfigFiles, LooksInTheWorkingDirectoryOrTheNamedPathThenBesideTheExecutable) {
  auto beside = write(sources.exe_dir / "conf/app.conf", "RunMode = beside\n");
  EXPECT_EQ(load_config(sources).run_mode, "beside");
  EXPECT_EQ(load_config(sources).file, beside);

  auto here = write(sources.working_dir / "conf/app.conf", "RunMode = here\n");
  EXPECT_EQ(load_config(sources).file, here);
  EXPECT_EQ(load_config(sources).run_mode, "here");

  // The named file takes the place of the working directory's.
  auto named = write(root / "elsewhere/my.conf", "RunMode = named\n");
  sources.config_path = named.string();
  EXPECT_EQ(load_config(sources).run_mode, "named");
  // A named file that is missing does not bring the working directory back in: its app.conf still
  // exists, yet the search goes straight on to the executable's folder.
  sources.config_path = (root / "missing.conf").string();
  EXPECT_EQ(load_config(sources).run_mode, "beside");

  // Both app.conf files are still there, but the run mode "dev" asks for dev.app.conf, which
  // exists only beside the executable. The mode then stays the environment's, whatever that file
  // says.
  sources.config_path.reset();
  sources.runmode = "dev";
  auto dev_beside = write(sources.exe_dir / "conf/dev.app.conf", "RunMode = ignored\n");
  EXPECT_EQ(load_config(sources).file, dev_beside);
  EXPECT_EQ(load_config(sources).run_mode, "dev");
}

// The text also covers a byte order mark before the first comment, CRLF line ends, an "=" inside a
// value and a last line without a line end.
TEST_F(ConfigFiles, ReadsCommentsSectionsQuotesAndAnyLetterCase) {
  auto file = write(sources.working_dir / "conf/app.conf",
                    "\xEF\xBB\xBF# a comment\r\n"
                    "; another\n"
                    "\n"
                    "  AppName  =  \"selatan api\"  \r\n"
                    "HttpPort = 8080\n"
                    "HTTPPORT = 9090\n"
                    "Empty =\n"
                    "Url = http://x/?a=b\n"
                    "[Dev]\n"
                    "HttpPort = 1\n"
                    "[ prod ]\n"
                    "EnableDocs = true");
  Config c = load_config(sources);
  EXPECT_EQ(c.file, file);
  EXPECT_EQ(c.get("appname"), "selatan api");
  // Keys differing only in case are the same key, and the later line wins.
  EXPECT_EQ(c.get("HttpPort"), "9090");
  EXPECT_EQ(c.get("Empty"), "");
  EXPECT_EQ(c.get("url"), "http://x/?a=b");
  EXPECT_EQ(c.get("dev::httpport"), "1");
  EXPECT_EQ(c.get("PROD::EnableDocs"), "true");
  // A key inside a section is found only with its "section::" prefix; without it the lookup gives
  // empty text, as for "Empty" above.
  EXPECT_EQ(c.get("EnableDocs"), "");
  EXPECT_EQ(c.run_mode, "prod");
}

TEST_F(ConfigFiles, StopsOnAFileThatCannotBeParsedOrRead) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"RunMode = dev\njust words\n", "line 2: expected \"key = value\", \"[section]\" or a comment"},
      {"[dev\n", "line 1: a section header lacks its closing \"]\""},
      {"# ok\n[ ]\n", "line 2: a section header has no name"},
      {"\n\n = value\n", "line 3: a key is empty"},
  };
  for (const auto& c : cases) {
    auto file = write(sources.working_dir / "conf/app.conf", c.text);
    try {
      load_config(sources);
      // Reached only when loading returns without throwing.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot parse the configuration file " + file.string() + ": " + c.error);
    }
  }
  // A directory now takes the file's name. A path that exists but cannot be read must be an error,
  // not be treated as a file that was not found.
  fs::remove(sources.working_dir / "conf/app.conf");
  fs::create_directories(sources.working_dir / "conf/app.conf");
  try {
    load_config(sources);
    ADD_FAILURE() << "read a directory";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read the configuration file " +
                                         (sources.working_dir / "conf/app.conf").string() + ": it is a directory");
  }
}

TEST_F(ConfigFiles, TakesItsSourcesFromTheProcess) {
  ::setenv("SELATAN_RUNMODE", "dev", 1);
  ::setenv("SELATAN_CONFIG_PATH", (root / "x.conf").c_str(), 1);
  // Taken while the variables are set; they are unset before the checks so that they do not reach
  // other tests.
  ConfigSources s = ConfigSources::of_process();
  ::unsetenv("SELATAN_RUNMODE");
  ::unsetenv("SELATAN_CONFIG_PATH");
  EXPECT_EQ(s.runmode, "dev");
  EXPECT_EQ(s.config_path, (root / "x.conf").string());
  EXPECT_EQ(s.working_dir, fs::current_path());
  // exe_dir is the folder of the running program, so this holds only while the test binary is
  // named test_web.
  EXPECT_TRUE(fs::exists(s.exe_dir / "test_web"));

  ::setenv("SELATAN_RUNMODE", "", 1);
  EXPECT_FALSE(ConfigSources::of_process().runmode);
  ::unsetenv("SELATAN_RUNMODE");
}

}  // namespace
