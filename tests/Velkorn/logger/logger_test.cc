/*
 * Tests the logger's line layout, its date-named files, when debug lines are written, and what
 * happens when the log folder is missing. ComposeLine and FileNameFor are checked as plain
 * functions on a fixed calendar time. The other tests go through Init and the LOG_ macros, then
 * read back today's file, named from the current UTC date. DebugMode and DebugWrite are globals
 * shared by every test, so TearDown clears both and calls Init with an empty folder.
 */
#include "Velkorn/logger/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/test_dir.h"

namespace korvald::logger {
namespace {

// Only the fields the logger is given here are set; year and month are stored as struct tm
// expects, so 2026 becomes 126 and January becomes 0.
struct tm At(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DebugMode = false;
    DebugWrite = false;
    Init("");
  }
  // Today's file in the log folder `folder` (ending with a separator), by default the test's.
  std::string TodaysName(const std::string& folder) {
    // Takes today's date in UTC and names the file through FileNameFor, the same function
    // FileIsNamedByDate checks.
    std::time_t now = std::time(nullptr);
    struct tm ut {};
    gmtime_r(&now, &ut);
    return FileNameFor(folder, ut);
  }
  std::string TodaysFile(const std::string& folder = "") {
    // An empty argument means the test's own folder with a trailing separator; a file that does
    // not exist reads back as an empty string.
    std::ifstream in(TodaysName(folder.empty() ? dir_.str() + "/" : folder));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TestDir dir_{"logger"};
};

TEST_F(LoggerTest, LineLayout) {
  struct Case {
    bool debug;
    Level level;
    const char* msg;
    const char* line;
  } cases[] = {
      {false, Level::kInfo, "start", "INFO: 2026/01/02 03:04:05 - start\n"},
      {false, Level::kError, "bad\n", "ERROR: 2026/01/02 03:04:05 - bad\n"},
      {false, Level::kWarning, "", "WARNING: 2026/01/02 03:04:05 - \n"},
      {true, Level::kInfo, "start", "INFO: 2026/01/02 03:04:05 main.cpp:42: start\n"},
      {true, Level::kDebug, "x", "DEBUG: 2026/01/02 03:04:05 main.cpp:42: x\n"},
  };
  // Debug mode swaps the " - " separator for the source file's base name and line; a message that
  // already ends in a newline does not get a second one.
  for (const auto& c : cases) {
    DebugMode = c.debug;
    EXPECT_EQ(ComposeLine(c.level, "/src/korvald/main.cpp", 42, c.msg, At(2026, 1, 2, 3, 4, 5)),
              c.line);
  }
}

TEST_F(LoggerTest, FileIsNamedByDate) {
  // Month and day are zero-padded, and one second past midnight on New Year goes to the new year's
  // file.
  EXPECT_EQ(FileNameFor("log/", At(2026, 12, 31, 23, 59, 59)), "log/2026-12-31.log");
  EXPECT_EQ(FileNameFor("log/", At(2027, 1, 1, 0, 0, 1)), "log/2027-01-01.log");
}

TEST_F(LoggerTest, DebugLinesReachTheFileOnlyWithDebugWriting) {
  DebugMode = true;
  Init(dir_.str() + "/");
  // LOG_INFO joins its arguments with spaces ("info 1 two"), and in debug mode the line names this
  // test file. A LOG_DEBUG issued before DebugWrite is set must not reach the file.
  LOG_INFO("info", 1, "two");
  LOG_DEBUG("quiet debug");
  DebugWrite = true;
  LOG_DEBUGF("loud %s", "debug");
  std::string file = TodaysFile();
  EXPECT_NE(file.find(" info 1 two\n"), std::string::npos) << file;
  EXPECT_NE(file.find("logger_test.cc:"), std::string::npos) << file;
  EXPECT_EQ(file.find("quiet debug"), std::string::npos) << file;
  EXPECT_NE(file.find("loud debug"), std::string::npos) << file;
}

TEST_F(LoggerTest, NoDebugLinesOutsideDebugMode) {
  Init(dir_.str() + "/");
  // DebugWrite alone lets no debug line through while DebugMode is off; the info line keeps the
  // plain " - " layout.
  DebugWrite = true;
  LOG_DEBUG("never");
  LOG_INFOF("n=%d", 7);
  std::string file = TodaysFile();
  EXPECT_EQ(file.find("never"), std::string::npos);
  EXPECT_NE(file.find(" - n=7\n"), std::string::npos) << file;
}

TEST_F(LoggerTest, MissingFolderNeverStopsTheCaller) {
  const std::string folder = dir_.str() + "/gone/";
  Init(folder);
  ::testing::internal::CaptureStdout();
  LOG_ERROR("still printed");
  std::string out = ::testing::internal::GetCapturedStdout();
  // The open error, then the line itself, on standard output; the folder is not made.
  const std::string error = "open " + TodaysName(folder) + ": No such file or directory\n";
  // The open error gives the full path and the system message, and it comes before the line
  // itself.
  ASSERT_EQ(out.substr(0, error.size()), error) << out;
  EXPECT_TRUE(
      std::regex_match(out.substr(error.size()),
                       std::regex(R"(ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d - still printed\n)")))
      << out;
  EXPECT_FALSE(std::filesystem::exists(folder));

  // The file is opened for each line: once the folder is there, the next line reaches it.
  std::filesystem::create_directory(folder);
  ::testing::internal::CaptureStdout();
  LOG_ERROR("filed");
  out = ::testing::internal::GetCapturedStdout();
  // With the folder present, the same text goes to standard output and to the file, so the two
  // compare equal.
  EXPECT_EQ(TodaysFile(folder), out);
  EXPECT_NE(out.find(" - filed\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvald::logger
