/*
 * Tests loading a configuration file with NewOptions and LoadConfigAtStart, and writing it back
 * with CfgT::Save. NewOptions reads and decodes the file, fills load defaults (TryConnect 1,
 * timeout "1m"), and checks values the way the property setters do. It derives the parsed
 * durations and the paths, and only on success stores the record in the process-wide Cfg. Save
 * writes EncodeConfig's text with mode 0644 to configPath, and a save that fails leaves the old
 * file and no temporary file behind. The fixture keeps Cfg as it was before each test and restores
 * it afterwards.
 */
#include "Velkorn/Config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Velkorn/Config/cfg_json.h"
#include "testing/test_dir.h"

namespace korvald::config {
namespace {

// A record with some fields set (designated initialisers would warn about the others).
template <typename F>
CfgValuesT With(F&& set) {
  // Starts from a default record so only the fields set by the lambda differ.
  CfgValuesT v;
  set(v);
  return v;
}

namespace fs = std::filesystem;
using std::chrono::hours;

// The temporary stream closes at the end of the statement, so the text is complete on disk before
// the next load reads it.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Reads the whole file through its stream buffer into one string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// These tests change the global Cfg, so the fixture snapshots it in SetUp and puts it back in
// TearDown; without that, one test's load would leak into the next.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Cfg.Get(); }
  void TearDown() override { Cfg.Reset(saved_); }

  // A folder for the test's files; `dir_ / name` builds paths inside it.
  testing::TestDir dir_{"config"};
  CfgValuesT saved_;
};

// An empty object yields zero fields except the load defaults: TryConnect 1, and timeout "1m"
// parsed to one minute. ReadCacheSize stays 0 rather than being clamped.
TEST_F(ConfigFileTest, EmptyObjectGetsTheLoadDefaults) {
  fs::path file = dir_ / "config.db.json";
  WriteFile(file, "{}");
  // The second argument is the program's path; only its folder is kept as RunPath (dir_/bin here).
  // AppPath is the current working folder.
  auto c = NewOptions(file.string(), (dir_ / "bin" / "korvald").string());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Port, 0);
  EXPECT_EQ(c->WebClientApi.Port, 0);
  EXPECT_EQ(c->WebClientApi.Timeout, "1m");
  EXPECT_EQ(c->WebClientApi.DTimeout, std::chrono::minutes(1));
  EXPECT_EQ(c->TryConnect, 1);
  EXPECT_EQ(c->ReadCacheSize, 0);
  EXPECT_EQ(c->Looping, LoopingT{});
  EXPECT_EQ(c->configPath, file.string());
  EXPECT_EQ(c->RunPath, (dir_ / "bin").string());
  EXPECT_EQ(c->AppPath, fs::current_path().string());
  // On success the loaded record is also the one held by Cfg.
  EXPECT_EQ(Cfg.Get(), *c);
}

TEST_F(ConfigFileTest, LifeTimeAndTimeoutAreParsed) {
  fs::path file = dir_ / "c.json";
  WriteFile(file, R"({"tryConnect": 5, "looping": {"type": 2, "lt": "30d"},
                      "web_client_api": {"timeout": "2d"}})");
  // A program path with no folder part.
  auto c = NewOptions(file.string(), "korvald");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->TryConnect, 5);
  // "30d" is 30 × 24 = 720 hours, and "2d" is 48 hours.
  EXPECT_EQ(c->Looping.LifeTime, hours(720));
  EXPECT_EQ(c->WebClientApi.DTimeout, hours(48));
}

// The file may hold what a property command would take, and nothing else: a value refused used
// to be taken as it was (a time-out of no length, a negative cache size, retention by an age that
// does not parse). The error names the setting, its value and what is allowed.
TEST_F(ConfigFileTest, ValuesAreCheckedAsThePropertyCommandsCheckThem) {
  // Each case overwrites the same file, so the last case's text is still on disk after the loop.
  fs::path file = dir_ / "c.json";
  struct Case {
    const char* text;
    std::string error;  // empty: loaded
  } cases[] = {
      {R"({"looping": {"type": 2, "lt": "forever"}})",
       R"(looping.lt "forever" with looping.type 2 in the configuration file )" + file.string() +
           R"(: allowed a duration longer than 0, such as "30d")"},
      {R"({"web_client_api": {"timeout": "999ms"}})",
       R"(web_client_api.timeout "999ms" in the configuration file )" + file.string() +
           R"(: allowed a duration of at least 1s, such as "1m")"},
      {R"({"address": "localhost"})", R"(address "localhost" in the configuration file )"},
      {R"({"looping": {"type": 1, "lt": ""}, "read_cache_size": 0})", ""},
      {R"({"looping": {"type": 3, "lt": "2h"}, "read_cache_size": 5000})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    auto got = NewOptions(file.string(), "korvald");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix, so only the
    // leading part is checked; the address case stops right after the file path.
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }
  // What the checks derive: the life time, and a cache size as a setter clamps it (0 is left as
  // the engine's 100).
  auto c = NewOptions(file.string(), "korvald");
  ASSERT_TRUE(c.has_value());
  // This reads the last case again: type 3 with "2h" gives 2 hours, and read_cache_size 5000 is
  // clamped to 1000.
  EXPECT_EQ(c->Looping.LifeTime, hours(2));
  EXPECT_EQ(c->ReadCacheSize, 1000);
}

TEST_F(ConfigFileTest, FailuresLeaveCfgAsItWas) {
  // Port 4242 marks the state before the loop; it must survive every failing load below.
  Cfg.Reset(With([&](CfgValuesT& v) { v.Port = 4242; }));
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string error_start;
  } cases[] = {
      {"missing.json", nullptr, "open "},
      {"bad.json", "{\"port\": ", "json: "},
      {"kind.json", R"({"port": "1"})", "json: cannot unmarshal string"},
      {"timeout.json", R"({"web_client_api": {"timeout": "soon"}})",
       R"(web_client_api.timeout "soon" in the configuration file )"},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / c.name;
    // With no text, no file is written, so the load fails at opening with a message starting "open
    // ".
    if (c.text) WriteFile(file, c.text);
    auto got = NewOptions(file.string(), "korvald");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message().rfind(c.error_start, 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(Cfg.Port(), 4242);
}

// After changing into dir_, "./" paths resolve there. configPath keeps the name without "./", and
// RunPath becomes the absolute folder.
TEST_F(ConfigFileTest, DotSlashPathsAreTakenFromTheMainFolder) {
  fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  WriteFile("config.db.json", R"({"port": 7001})");
  auto c = NewOptions("./config.db.json", "./korvald");
  auto start = LoadConfigAtStart("./config.db.json", "./korvald");
  // The working folder is restored before any ASSERT can return early, so a failure here does not
  // leave later tests running inside dir_.
  fs::current_path(before);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->configPath, "config.db.json");
  EXPECT_EQ(c->Port, 7001);
  EXPECT_EQ(c->RunPath, dir_.str());
  ASSERT_TRUE(start.has_value()) << start.error().Message();
}

TEST_F(ConfigFileTest, StartRefusesReservedFolders) {
  // The error is not an "open " one even though no such file exists, so the folder is refused
  // before the file is opened.
  auto c = LoadConfigAtStart("/opt/korvald/config.db.json", "korvald");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "invalid path config");
}

// What one property command saves, the next start reads back.
TEST_F(ConfigFileTest, SaveThenLoadRoundTrip) {
  fs::path file = dir_ / "config.db.json";
  WriteFile(file, "{}");
  // A successful load points Cfg's configPath at this file, which is where Save then writes.
  ASSERT_TRUE(NewOptions(file.string(), "korvald").has_value());
  ASSERT_TRUE(Cfg.SetWebClientApi(true, 8080, "", "2d").has_value());
  Cfg.SetDbPath("/data/a&b");
  ASSERT_TRUE(Cfg.Save().has_value());

  std::string text = ReadFile(file);
  EXPECT_NE(text.find(R"("db_path": "/data/a\u0026b")"), std::string::npos) << text;
  EXPECT_EQ(text, EncodeConfig(Cfg.Get()));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto back = NewOptions(file.string(), "korvald");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->DbPath, "/data/a&b");
  // "2d" read back is parsed again, to 48 hours.
  EXPECT_EQ(back->WebClientApi.DTimeout, hours(48));
  EXPECT_EQ(back->WebClientApi.Port, 8080);
}

// A save that cannot complete leaves the old file whole and no temporary file behind.
TEST_F(ConfigFileTest, FailedSaveKeepsTheOldFile) {
  fs::path blocker = dir_ / "config.db.json";
  // A non-empty folder at the target path makes the final rename fail.
  fs::create_directories(blocker / "inside");  // rename cannot replace a non-empty folder
  CfgT cfg(With([&](CfgValuesT& v) {
    v.Port = 1;
    v.configPath = blocker.string();
  }));
  EXPECT_FALSE(cfg.Save().has_value());
  EXPECT_TRUE(fs::is_directory(blocker / "inside"));

  CfgT no_folder(
      With([&](CfgValuesT& v) { v.configPath = (dir_ / "gone" / "config.db.json").string(); }));
  // The parent folder "gone" is never created, so this save cannot even start a temporary file
  // there.
  EXPECT_FALSE(no_folder.Save().has_value());
  // A default record has no configPath, and saving it fails.
  CfgT no_path;
  EXPECT_FALSE(no_path.Save().has_value());

  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  // Only the blocker folder remains, so none of the three failed saves left a temporary file in
  // dir_.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace korvald::config
