#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/thread_count.h"
#include "cust_error/catalogue.h"

namespace korvald::config {
namespace {

// A record with some fields set (designated initialisers would warn about the others).
template <typename F>
CfgValuesT With(F&& set) {
  CfgValuesT v;
  set(v);
  return v;
}

using std::chrono::hours;

// Code of a failed status, 0 for success.
int64_t CodeOf(const cust_error::Status& st) { return st ? 0 : st.error().Code(); }

TEST(CfgSettersTest, PortAndAddress) {
  struct PortCase {
    int64_t port;
    int64_t code;
    int64_t stored;
  } ports[] = {{0, 0, 0}, {7000, 0, 7000}, {65535, 0, 65535}, {65536, 11041, 1}, {-1, 11041, 1}};
  for (const auto& c : ports) {
    CfgT cfg(With([&](CfgValuesT& v) { v.Port = 1; }));
    EXPECT_EQ(CodeOf(cfg.SetPort(c.port)), c.code) << c.port;
    EXPECT_EQ(cfg.Port(), c.stored) << c.port;
  }

  struct AddressCase {
    const char* address;
    bool ok;
  } addresses[] = {
      {"", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"::ffff:10.1.2.3", true},
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"01.2.3.4", false},
      {"localhost", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {" 1.2.3.4", false},
      {"1.2.3.4:80", false},
  };
  for (const auto& c : addresses) {
    CfgT cfg(With([&](CfgValuesT& v) { v.Address = "keep"; }));
    auto st = cfg.SetAddress(c.address);
    EXPECT_EQ(CodeOf(st), c.ok ? 0 : 11040) << c.address;
    EXPECT_EQ(cfg.Address(), c.ok ? c.address : "keep") << c.address;
  }
}

// A negative size used to be taken as 100; it is refused and changes nothing.
TEST(CfgSettersTest, ReadCacheSizeIsClampedAndNoNegativeTaken) {
  struct Case {
    int64_t in, code, stored;
  } cases[] = {{5, 0, 100},      {0, 0, 100},
               {100, 0, 100},    {500, 0, 500},
               {1000, 0, 1000},  {5000, 0, 1000},
               {-7, 11044, 300}, {std::numeric_limits<int64_t>::min(), 11044, 300}};
  for (const auto& c : cases) {
    CfgT cfg(With([](CfgValuesT& v) { v.ReadCacheSize = 300; }));
    EXPECT_EQ(CodeOf(cfg.SetReadCacheSize(c.in)), c.code) << c.in;
    EXPECT_EQ(cfg.ReadCacheSize(), c.stored) << c.in;
  }
}

TEST(CfgSettersTest, Looping) {
  struct Case {
    uint8_t type;
    const char* lt;
    int64_t code;
    LoopingT stored;
  } cases[] = {
      {4, "30d", 11045, {LoopNone, "1h", hours(1)}},
      {255, "30d", 11045, {LoopNone, "1h", hours(1)}},
      {LoopDuration, "soon", 11046, {LoopNone, "1h", hours(1)}},
      // Keeping everything needs no life time (the file the server ships holds type 1 with "").
      {LoopNone, "", 0, {LoopNone, "", hours(0)}},
      {LoopNone, "soon", 11046, {LoopNone, "1h", hours(1)}},
      {LoopDuration, "", 11046, {LoopNone, "1h", hours(1)}},
      {LoopDuration, "30d", 0, {LoopDuration, "30d", hours(720)}},
      // Retention by age needs a life time longer than 0.
      {LoopDuration, "-1s", 11046, {LoopNone, "1h", hours(1)}},
      {LoopDuration, "0s", 11046, {LoopNone, "1h", hours(1)}},
      {LoopDuration, "1ns", 0, {LoopDuration, "1ns", std::chrono::nanoseconds(1)}},
      {LoopNone, "0s", 0, {LoopNone, "0s", hours(0)}},
      {kLoopTypeMax, "2h", 0, {kLoopTypeMax, "2h", hours(2)}},
      {LoopInherit, "anything", 0, {LoopInherit, "anything", hours(0)}},
      {LoopInherit, "5d", 0, {LoopInherit, "5d", hours(0)}},
  };
  for (const auto& c : cases) {
    CfgT cfg(With([&](CfgValuesT& v) { v.Looping = {LoopNone, "1h", hours(1)}; }));
    EXPECT_EQ(CodeOf(cfg.SetLooping(c.type, c.lt)), c.code) << int(c.type) << " " << c.lt;
    EXPECT_EQ(cfg.Looping(), c.stored) << int(c.type) << " " << c.lt;
  }
}

// A refused section used to keep what the setter stored before its failing check (a bad time-out
// kept the new port, address and enable flag). Every value is checked before any is stored.
TEST(CfgSettersTest, WebClientApiIsCheckedWholeBeforeAnythingIsStored) {
  const WebClientApiT before{false, 1, "1.1.1.1", "1m", std::chrono::minutes(1)};
  struct Case {
    int64_t port;
    const char* address;
    const char* timeout;
    std::string error;
    WebClientApiT stored;
  } cases[] = {
      {70000, "999.1.1.1", "soon", "#11041 invalid ip port", before},
      {8080, "999.1.1.1", "soon", "#11040 invalid ip address", before},
      {8080, "::1", "later", R"(time: invalid duration "later")", before},
      {8080, "", "2d", "", {true, 8080, "", "2d", hours(48)}},
      {8080, "", "1s", "", {true, 8080, "", "1s", std::chrono::seconds(1)}},
  };
  for (const auto& c : cases) {
    CfgT cfg(With([&](CfgValuesT& v) { v.WebClientApi = before; }));
    auto st = cfg.SetWebClientApi(true, c.port, c.address, c.timeout);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(cfg.WebClientApi(), c.stored) << c.port << " " << c.address << " " << c.timeout;
  }
}

// A change of several settings is stored as one, each value as its setter stores it, and a cpu
// in it applies the thread count.
TEST(CfgSettersTest, AChangeOfSeveralSettingsIsStoredAsOne) {
  std::vector<int> applied;
  SetThreadCountApplier([&applied](int n) { applied.push_back(n); });
  CfgT cfg(With([](CfgValuesT& v) { v.CPU = 2; }));
  SettingsChangeT change;
  ASSERT_TRUE(change.CPU(1));
  ASSERT_TRUE(change.ReadCacheSize(5));
  ASSERT_TRUE(change.Looping(LoopDuration, "30d"));
  cfg.Apply(change);
  SetThreadCountApplier({});
  EXPECT_EQ(cfg.CPU(), 1);
  EXPECT_EQ(cfg.ReadCacheSize(), 100);
  EXPECT_EQ(cfg.Looping(), (LoopingT{LoopDuration, "30d", hours(720)}));
  EXPECT_EQ(applied, std::vector<int>{1});
}

// `cpu` 256 used to add network threads (each with three descriptors) that stayed until the
// restart, and a negative or huge value was acked. Only 0 up to the machine's threads is taken.
TEST(CfgSettersTest, CpuUpToTheHardwareThreadsIsStoredAndApplied) {
  const int64_t hw = HardwareThreads();
  std::vector<int> applied;
  SetThreadCountApplier([&applied](int n) { applied.push_back(n); });
  CfgT cfg(With([](CfgValuesT& v) { v.CPU = 1; }));
  for (int64_t cpu : {hw + 1, int64_t{256}, int64_t{1000000000}, int64_t{-1},
                      std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(CodeOf(cfg.SetCPU(cpu)), 11043) << cpu;
    EXPECT_EQ(cfg.CPU(), 1) << cpu;
  }
  EXPECT_TRUE(applied.empty());
  for (int64_t cpu : {hw, int64_t{0}, int64_t{1}}) {
    ASSERT_TRUE(cfg.SetCPU(cpu)) << cpu;
    EXPECT_EQ(cfg.CPU(), cpu);
  }
  SetThreadCountApplier({});
  ASSERT_TRUE(cfg.SetCPU(1));  // no applier: stored only
  EXPECT_EQ(applied, (std::vector<int>{static_cast<int>(hw), 1}));
  EXPECT_EQ(AppliedThreadCount(0), std::nullopt);
  EXPECT_EQ(AppliedThreadCount(256), 256);
  EXPECT_EQ(AppliedThreadCount(257), 256);
}

// A query time-out under a second used to be taken: every range read of every client then ended
// at once with its deadline. It is refused, and the section with it.
TEST(CfgSettersTest, QueryTimeoutsUnderASecondAreRefused) {
  const WebClientApiT before{false, 1, "1.1.1.1", "1m", std::chrono::minutes(1)};
  for (const char* timeout : {"-1s", "0s", "1ns", "999ms", "-9223372036854775808ns"}) {
    SCOPED_TRACE(timeout);
    CfgT cfg(With([&](CfgValuesT& v) { v.WebClientApi = before; }));
    auto st = cfg.SetWebClientApi(true, 8080, "::1", timeout);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), 0);  // not a catalogue error: the web API reports it with -1
    EXPECT_EQ(cfg.WebClientApi(), before);
    EXPECT_EQ(cfg.DTimeout(), before.DTimeout);

    CfgT web(With([&](CfgValuesT& v) { v.WebClientApi = before; }));
    WebClientApiKeysT keys;
    keys.Enable = true;
    keys.Port = 8080;
    keys.Timeout = timeout;
    ASSERT_FALSE(web.SetWebClientApiKeys(keys));
    EXPECT_EQ(web.WebClientApi(), before);
  }
}

// The web command's keys: each only when given, each checked as by SetWebClientApi; one refused
// stores none of them.
TEST(CfgSettersTest, WebClientApiKeys) {
  const WebClientApiT before{false, 1, "1.1.1.1", "1m", std::chrono::minutes(1)};
  struct Case {
    WebClientApiKeysT keys;
    std::string error;
    WebClientApiT stored;
  } cases[] = {
      {{true, "x", 70000, "5s"}, "#11041 invalid ip port", before},
      {{true, "x", -1, "5s"}, "#11041 invalid ip port", before},
      {{std::nullopt, std::nullopt, 65535, std::nullopt},
       "",
       {false, 65535, "1.1.1.1", "1m", before.DTimeout}},
      {{true, "", std::nullopt, "2h"}, "", {true, 1, "", "2h", hours(2)}},
      {{true, std::nullopt, 80, "soon"}, R"(time: invalid duration "soon")", before},
      {{true, "nowhere", 80, "5s"}, "#11040 invalid ip address", before},
  };
  for (const auto& c : cases) {
    CfgT cfg(With([&](CfgValuesT& v) { v.WebClientApi = before; }));
    auto st = cfg.SetWebClientApiKeys(c.keys);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(cfg.WebClientApi(), c.stored) << c.error;
  }
}

// The query time-out is read without the lock: every way of changing the record shows in it.
TEST(CfgSettersTest, TimeoutFollowsEveryChange) {
  CfgValuesT start;
  start.WebClientApi.DTimeout = std::chrono::seconds(7);
  CfgT cfg(start);
  EXPECT_EQ(cfg.DTimeout(), std::chrono::seconds(7));
  ASSERT_TRUE(cfg.SetWebClientApi(true, 80, "", "2m"));
  EXPECT_EQ(cfg.DTimeout(), std::chrono::minutes(2));
  EXPECT_FALSE(cfg.SetWebClientApi(true, 80, "", "bad"));
  EXPECT_EQ(cfg.DTimeout(), std::chrono::minutes(2));
  cfg.Update([](CfgValuesT& v) { v.WebClientApi.DTimeout = hours(3); });
  EXPECT_EQ(cfg.DTimeout(), hours(3));
  cfg.Reset(start);
  EXPECT_EQ(cfg.DTimeout(), std::chrono::seconds(7));
}

// Readers take copies under the lock while writers change texts (run under the sanitizers).
TEST(CfgSettersTest, ConcurrentReadersSeeWholeValues) {
  CfgT cfg;
  std::thread writer([&cfg] {
    for (int i = 0; i < 2000; ++i) {
      cfg.SetDbPath(i % 2 ? std::string(100, 'a') : std::string(3, 'b'));
      (void)cfg.SetWebClientApi(true, i % 60000, "", i % 2 ? "1h" : "2m");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string p = cfg.DbPath();
    EXPECT_TRUE(p.empty() || p == std::string(100, 'a') || p == std::string(3, 'b'));
    WebClientApiT w = cfg.WebClientApi();
    EXPECT_TRUE(w.Timeout.empty() || (w.Timeout == "1h") == (w.DTimeout == hours(1)));
  }
  writer.join();
}

}  // namespace
}  // namespace korvald::config
