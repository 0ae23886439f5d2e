// The run mode and its configuration file: where the file is found, the run mode it settles with the
// environment, its syntax and the errors of a file that cannot be read or parsed. Every case builds its own
// folders under a fresh temp folder.
#include "service/run_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace selatan::service;
namespace fs = std::filesystem;

namespace {

// Each case writes configuration files into scratch folders, calls read_run_mode on the fixture's
// sources and compares the settled name and file, or the error text. SetUp fills only the two
// folders; a case sets runmode and config_path itself, and they stay set until it changes them, so
// the order of steps inside a case matters. The last case fills its sources from the process
// through of_process instead. GoogleTest builds a new fixture for each case, so neither folders
// nor sources carry over.
class RunModeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string; the same buffer then
    // holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "selatan-run-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    sources.working_dir = root / "work";
    sources.exe_dir = root / "bin";
    fs::create_directories(sources.working_dir);
    fs::create_directories(sources.exe_dir);
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates missing parent folders, replaces a file already there and returns the path for
  // comparison with the file found. Binary mode keeps "\r\n" and the byte order mark exactly as
  // the case spells them.
  fs::path write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path root;
  RunModeSources sources;
};

TEST_F(RunModeFiles, StaysProdWhereNoFileIsFoundWhateverTheEnvironmentSays) {
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>("dev")}) {
    sources.runmode = mode;
    RunMode c = read_run_mode(sources).value();
    EXPECT_EQ(c.name, "prod");
    EXPECT_TRUE(c.file.empty());
  }
  // The name follows the environment's run mode: with SELATAN_RUNMODE=dev only dev.app.conf counts.
  write(sources.working_dir / "conf/app.conf", "RunMode = dev\n");
  // The app.conf just written asks for dev, yet the result is prod: under "test" that file is not
  // looked at, and without a file the variable does not count either.
  sources.runmode = "test";
  EXPECT_EQ(read_run_mode(sources)->name, "prod");
}

// The environment wins over the file's RunMode, and prod is left when neither gives a value. A
// RunMode inside a section does not count, so the "[dev]" row ends as prod.
TEST_F(RunModeFiles, SettlesTheRunModeFromTheEnvironmentThenTheFile) {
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
    // Clears the previous row's file, which may have the other name, so that only this row's file
    // can be found.
    fs::remove_all(sources.working_dir / "conf");
    // Follows the lookup's naming: "staging" gives staging.app.conf, while an unset or empty
    // variable gives app.conf.
    std::string name = c.env && !c.env->empty() ? *c.env + ".app.conf" : "app.conf";
    auto file = write(sources.working_dir / "conf" / name, c.file_text);
    sources.runmode = c.env;
    RunMode config = read_run_mode(sources).value();
    EXPECT_EQ(config.name, c.run_mode);
    EXPECT_EQ(config.file, file);
  }
}

// The files pile up through this case, so each step shows which of those present is preferred.
TEST_F(RunModeFiles, LooksInTheWorkingDirectoryOrTheNamedPathThenBesideTheExecutable) {
  auto beside = write(sources.exe_dir / "conf/app.conf", "RunMode = beside\n");
  EXPECT_EQ(read_run_mode(sources)->name, "beside");
  EXPECT_EQ(read_run_mode(sources)->file, beside);

  auto here = write(sources.working_dir / "conf/app.conf", "RunMode = here\n");
  EXPECT_EQ(read_run_mode(sources)->file, here);
  EXPECT_EQ(read_run_mode(sources)->name, "here");

  // The named file takes the place of the working directory's.
  auto named = write(root / "elsewhere/my.conf", "RunMode = named\n");
  sources.config_path = named.string();
  EXPECT_EQ(read_run_mode(sources)->name, "named");
  // The working directory's app.conf still exists here, but a named path that is missing falls
  // through to the executable's folder, hence "beside" and not "here".
  sources.config_path = (root / "missing.conf").string();
  EXPECT_EQ(read_run_mode(sources)->name, "beside");

  // With no named path the working directory counts again, but it holds only app.conf, so
  // dev.app.conf is found beside the executable.
  sources.config_path.reset();
  sources.runmode = "dev";
  auto dev_beside = write(sources.exe_dir / "conf/dev.app.conf", "RunMode = ignored\n");
  EXPECT_EQ(read_run_mode(sources)->file, dev_beside);
  EXPECT_EQ(read_run_mode(sources)->name, "dev");
}

TEST_F(RunModeFiles, ReadsCommentsSectionsQuotesAndAnyLetterCase) {
  auto file = write(sources.working_dir / "conf/app.conf",
                    "\xEF\xBB\xBF# a comment\r\n"
                    "; another\n"
                    "\n"
                    "  AppName  =  \"selatan api\"  \r\n"
                    "runmode = first\n"
                    "RUNMODE =  \"quoted mode\"  \r\n"
                    "Url = http://x/?a=b\n"
                    "[Dev]\n"
                    "RunMode = in a section\n"
                    "[ prod ]\n"
                    "EnableDocs = true");
  RunMode c = read_run_mode(sources).value();
  EXPECT_EQ(c.file, file);
  // The top level sets the key twice, as "runmode" and "RUNMODE": the later one wins and loses its
  // quotes. The RunMode under "[Dev]" changes nothing.
  EXPECT_EQ(c.name, "quoted mode");
}

TEST_F(RunModeFiles, StopsOnAFileThatCannotBeParsedOrRead) {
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
    auto read = read_run_mode(sources);
    ASSERT_FALSE(read) << "parsed: " << c.text;
    EXPECT_EQ(read.error(), "cannot parse the configuration file " + file.string() + ": " + c.error);
  }
  // The file has to go first, since a directory cannot be created under a name that a regular file
  // holds.
  fs::remove(sources.working_dir / "conf/app.conf");
  fs::create_directories(sources.working_dir / "conf/app.conf");
  auto read = read_run_mode(sources);
  ASSERT_FALSE(read) << "read a directory";
  EXPECT_EQ(read.error(), "cannot read the configuration file " + (sources.working_dir / "conf/app.conf").string() +
                              ": it is a directory");
}

TEST_F(RunModeFiles, TakesItsSourcesFromTheProcess) {
  ::setenv("SELATAN_RUNMODE", "dev", 1);
  ::setenv("SELATAN_CONFIG_PATH", (root / "x.conf").c_str(), 1);
  // The sources are taken while both variables are set; the checks below use that copy after the
  // variables are gone.
  RunModeSources s = RunModeSources::of_process();
  ::unsetenv("SELATAN_RUNMODE");
  ::unsetenv("SELATAN_CONFIG_PATH");
  EXPECT_EQ(s.runmode, "dev");
  EXPECT_EQ(s.config_path, (root / "x.conf").string());
  EXPECT_EQ(s.working_dir, fs::current_path());
  // exe_dir is the folder of the running test binary, so this check depends on the binary's name.
  EXPECT_TRUE(fs::exists(s.exe_dir / "test_service_units"));

  ::setenv("SELATAN_RUNMODE", "", 1);
  // An empty variable is already dropped here, before read_run_mode sees it.
  EXPECT_FALSE(RunModeSources::of_process().runmode);
  ::unsetenv("SELATAN_RUNMODE");
}

}  // namespace
