#include "Velkorn/logger/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "testing/test_dir.h"

namespace korvald::logger {
namespace {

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
  std::string TodaysFile() {
    std::time_t now = std::time(nullptr);
    struct tm ut {};
    gmtime_r(&now, &ut);
    std::ifstream in(FileNameFor(dir_.str() + "/", ut));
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
  for (const auto& c : cases) {
    DebugMode = c.debug;
    EXPECT_EQ(ComposeLine(c.level, "/src/korvald/main.cpp", 42, c.msg, At(2026, 1, 2, 3, 4, 5)),
              c.line);
  }
}

TEST_F(LoggerTest, FileIsNamedByDate) {
  EXPECT_EQ(FileNameFor("log/", At(2026, 12, 31, 23, 59, 59)), "log/2026-12-31.log");
  EXPECT_EQ(FileNameFor("log/", At(2027, 1, 1, 0, 0, 1)), "log/2027-01-01.log");
}

TEST_F(LoggerTest, DebugLinesReachTheFileOnlyWithDebugWriting) {
  DebugMode = true;
  Init(dir_.str() + "/");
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
  DebugWrite = true;
  LOG_DEBUG("never");
  LOG_INFOF("n=%d", 7);
  std::string file = TodaysFile();
  EXPECT_EQ(file.find("never"), std::string::npos);
  EXPECT_NE(file.find(" - n=7\n"), std::string::npos) << file;
}

TEST_F(LoggerTest, MissingFolderNeverStopsTheCaller) {
  Init(dir_.str() + "/gone/");
  LOG_ERROR("still printed");  // the open error goes to standard output with the line
  SUCCEED();
}

}  // namespace
}  // namespace korvald::logger
