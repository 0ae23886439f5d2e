// Single-dash flag parsing: forms, errors, help and the flag list.
#include "platform/flags/flag_set.hpp"

#include <gtest/gtest.h>

using namespace selatan;
using flags::FlagSet;

namespace {
// Builds a new set on each call because parse stores its results in the set itself. A set shared
// between cases would carry a -force or -v from one case into the next.
flags::FlagSet syncdb() {
  flags::FlagSet f("orm command: syncdb");
  f.text("db", "default", "DataBase alias name");
  f.toggle("force", "drop tables before create");
  f.toggle("v", "verbose info");
  return f;
}
// A text flag shows its kind and default and puts the description on a second line, while the
// one-letter toggle keeps its description on the same line after a tab.
const char* list =
    "Usage of orm command: syncdb:\n"
    "  -db string\n    \tDataBase alias name (default \"default\")\n"
    "  -force\n    \tdrop tables before create\n"
    "  -v\tverbose info\n";
}  // namespace

TEST(Flags, ListsFlagsAlphabeticallyInTheUsualForm) { EXPECT_EQ(syncdb().usage(), list); }

// Parsing stops at the first argument that is not a flag: in {"-v", "extra", "-force"} the last
// word lands in rest() and force stays false. A "--" ends the flags and is dropped, whereas a lone
// "-" counts as an ordinary argument and is kept.
TEST(Flags, AcceptsEveryFlagForm) {
  struct Case {
    std::vector<std::string> args;
    std::string db;
    bool force, v;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "default", false, false, {}},
      {{"-db", "other", "-force"}, "other", true, false, {}},
      {{"--db=x", "--v"}, "x", false, true, {}},
      {{"-force=false", "-v=1"}, "default", false, true, {}},
      {{"-v", "extra", "-force"}, "default", false, true, {"extra", "-force"}},
      {{"-v", "--", "-force"}, "default", false, true, {"-force"}},
      {{"-", "-v"}, "default", false, false, {"-", "-v"}},
      {{"-db="}, "", false, false, {}},
  };
  for (const auto& c : cases) {
    auto f = syncdb();
    auto parsed = f.parse(c.args);
    // The fatal form leaves the test here, so the dereference below is not reached without a
    // value.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, FlagSet::Parsed::flags);
    EXPECT_EQ(f.text_value("db"), c.db);
    EXPECT_EQ(f.toggle_value("force"), c.force);
    EXPECT_EQ(f.toggle_value("v"), c.v);
    EXPECT_EQ(f.rest(), c.rest);
  }
}

TEST(Flags, ReportsBadFlagsWithTheFlagList) {
  // Messages name a flag with one dash however it was typed, so "--nope=1" is reported as -nope,
  // without its value.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
  };
  for (const auto& c : cases) {
    auto f = syncdb();
    auto parsed = f.parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message + "\n" + list);
  }
}

TEST(Flags, HelpWritesTheListAlone) {
  // syncdb() defines neither h nor help, so parse itself has to recognise them before it reports
  // an undefined flag.
  for (const char* h : {"-h", "-help", "--help"}) {
    auto f = syncdb();
    EXPECT_EQ(f.parse({h}).value(), FlagSet::Parsed::help);
    EXPECT_EQ(f.usage(), list);
  }
}
