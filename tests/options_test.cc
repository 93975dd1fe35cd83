/*
 * Tests ParseOptions, which turns an argument list and a main folder path into a ParseOutcome of
 * kind ok, help or error, with the parsed options or a message. It also tests DeriveDebug, which
 * turns the debug number into a mode, a level and a write switch. Each call passes "./" as the
 * folder, and the default config path is built from it.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace korvald {
namespace {

TEST(OptionsTest, ParsesBothValueForms) {
  // Both value forms are accepted: the value as the next argument ("-cfg a.json") and the value
  // joined by "=" ("--cpu=4"), with one dash or two.
  auto r =
      ParseOptions({"-cfg", "a.json", "--cpu=4", "-size", "1gb", "-debug=11", "-tp", "7000"}, "./");
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kOk) << r.message;
  EXPECT_EQ(r.options.cfg, "a.json");
  EXPECT_EQ(r.options.cpu, 4);
  EXPECT_EQ(r.options.size, "1gb");
  EXPECT_EQ(r.options.debug, 11);
  EXPECT_EQ(r.options.tp, 7000);
  // IsSet reports whether an option was given on the command line, not whether it holds a value.
  for (const char* n : {"cfg", "cpu", "size", "debug", "tp"}) EXPECT_TRUE(r.options.IsSet(n)) << n;
}

TEST(OptionsTest, DefaultsAreNotMarkedSet) {
  auto r = ParseOptions({}, "./");
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kOk);
  // The default config path is the folder argument "./" followed by config.db.json.
  EXPECT_EQ(r.options.cfg, "./config.db.json");
  EXPECT_EQ(r.options.tp, 7777);
  // Without -tp the port is still 7777, but it is not marked set, so callers can tell a default
  // from a value the user gave.
  EXPECT_FALSE(r.options.IsSet("tp"));
  EXPECT_FALSE(r.options.IsSet("cpu"));
}

TEST(OptionsTest, RefusalsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    const char* text;
  } cases[] = {
      {{"-h"}, ParseOutcome::Kind::kHelp, "CPU count"},
      {{"-help"}, ParseOutcome::Kind::kHelp, "max base size"},
      {{"-x"}, ParseOutcome::Kind::kError, "flag provided but not defined: -x"},
      {{"-cpu", "4x"}, ParseOutcome::Kind::kError, "invalid value \"4x\" for flag -cpu"},
      {{"-tp"}, ParseOutcome::Kind::kError, "flag needs an argument: -tp"},
      {{"-tp="}, ParseOutcome::Kind::kError, "invalid value \"\" for flag -tp"},
      {{"---cpu", "1"}, ParseOutcome::Kind::kError, "bad flag syntax"},
  };
  // "-tp" alone lacks its argument, while "-tp=" has an empty one that fails integer parsing, so
  // each gets its own message.
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args, "./");
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
    // Errors and help both list every option with its description.
    EXPECT_NE(r.message.find("tcp port"), std::string::npos);
  }
}

TEST(OptionsTest, ParsingStopsAtFirstNonOption) {
  // Parsing ends at "extra", so the later "-nope" is never looked at and raises no undefined-flag
  // error.
  auto r = ParseOptions({"-cpu", "2", "extra", "-nope"}, "./");
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(r.options.cpu, 2);
}

TEST(OptionsTest, DebugSettingsFromTheDebugOption) {
  struct Case {
    int64_t n;
    bool mode;
    int level;
    bool write;
  } cases[] = {{-5, false, 0, false}, {0, false, 0, false}, {1, true, 1, false},
               {9, true, 9, false},   {10, true, 9, true},  {11, true, 10, true},
               {25, true, 23, true}};
  // In this table, n of zero or below turns debugging off, and 1 to 9 give that level without
  // writing. From 10 writing is on and the level is no longer n: 10 gives 9, 11 gives 10 and 25
  // gives 23.
  for (const auto& c : cases) {
    DebugSettings s = DeriveDebug(c.n);
    EXPECT_EQ(s.mode, c.mode) << c.n;
    EXPECT_EQ(s.level, c.level) << c.n;
    EXPECT_EQ(s.write, c.write) << c.n;
  }
}

}  // namespace
}  // namespace korvald
