#include "Velkorn/work_checker/work_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "Velkorn/Util/big_endian.h"
#include "project/project.h"
#include "testing/test_dir.h"

namespace korvald::work_checker {
namespace {

class WorkCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(); }
  // A fresh store handle, as after a restart: nothing cached.
  void OpenStore() {
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  std::unique_ptr<StatesT> Journal() {
    return std::make_unique<StatesT>(db_, dir_.str() + "/", [this] { return now_.load(); });
  }
  std::filesystem::path Heartbeat() const { return dir_ / kHeartbeatFile; }
  uint64_t HeartbeatValue() const {
    std::ifstream in(Heartbeat(), std::ios::binary);
    uint8_t b[8] = {};
    in.read(reinterpret_cast<char*>(b), 8);
    EXPECT_EQ(in.gcount(), 8);
    return util::GetU64(b);
  }
  void WriteHeartbeat(uint64_t beat) const {
    std::ofstream out(Heartbeat(), std::ios::binary | std::ios::trunc);
    uint8_t b[8];
    util::PutU64(b, beat);
    out.write(reinterpret_cast<const char*>(b), 8);
  }
  // The periods as stored, read back by a fresh journal's view of the collection (damaged
  // documents passed over).
  std::vector<RangeT> Stored() {
    std::vector<RangeT> out;
    std::vector<zelt::DamagedDocT> damaged;
    auto rows = db_->NewSelect().From(kCollection).Damaged(&damaged).Select();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      RangeT x;
      EXPECT_TRUE(zelt::structs::Decode(*r.Data, x));
      out.push_back(x);
    }
    std::sort(out.begin(), out.end(),
              [](const RangeT& a, const RangeT& b) { return a.StartTime < b.StartTime; });
    return out;
  }
  static void ExpectRanges(const std::vector<RangeT>& got,
                           const std::vector<std::tuple<int64_t, int64_t, int8_t>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].StartTime, std::get<0>(want[i])) << i;
      EXPECT_EQ(got[i].StopTime, std::get<1>(want[i])) << i;
      EXPECT_EQ(got[i].State, std::get<2>(want[i])) << i;
    }
  }

  testing::TestDir dir_{"journal"};
  std::shared_ptr<zelt::PlenvarT> db_;
  std::atomic<int64_t> now_{1000};  // read by the heartbeat thread
};

TEST_F(WorkCheckerTest, FirstStartRecordsARunningPeriodAndBeats) {
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 0, WorkState}});
  // The first heartbeat is on disk when Open returns. (It used to come from the heartbeat thread,
  // which creates the file before it writes the 8 bytes: a check right after Open could see an
  // empty file.)
  EXPECT_EQ(std::filesystem::file_size(Heartbeat()), 8u);
  EXPECT_EQ(HeartbeatValue(), 1000u);
  now_ = 1010;
  ASSERT_TRUE(j->Close());
  EXPECT_FALSE(std::filesystem::exists(Heartbeat()));
}

TEST_F(WorkCheckerTest, CleanRestartRecordsRunningStoppedRunning) {
  {
    auto j = Journal();
    ASSERT_TRUE(j->Open());
    now_ = 1100;
    ASSERT_TRUE(j->Close());
  }
  now_ = 1200;
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 1100, WorkState}, {1100, 1200, StopState}, {1200, 0, WorkState}});
  now_ = 1300;
  ASSERT_TRUE(j->Close());
}

TEST_F(WorkCheckerTest, UncleanStopRecordsAGapFromTheLastHeartbeat) {
  {
    auto j = Journal();
    ASSERT_TRUE(j->Open());
    // Gone without Close: the heartbeat file stays behind (here with a later beat).
  }
  WriteHeartbeat(1060);
  now_ = 1500;
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 1060, WorkState}, {1060, 1500, ErrorState}, {1500, 0, WorkState}});
  now_ = 1600;
  ASSERT_TRUE(j->Close());
}

// Runs shorter than a heartbeat period, or than a second: every period is stored and the chain
// holds. (Periods are keyed by their start second, so a stop in the start's second, or a kill
// before the second heartbeat, used to collide with the running period's key and lose the
// stopped or gap period.)
TEST_F(WorkCheckerTest, ShortRunsKeepEveryPeriod) {
  // o: open, c: close, k: killed (no close, the heartbeat file stays), each at its time.
  struct Step {
    char what;
    int64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::tuple<int64_t, int64_t, int8_t>> want;
  } cases[] = {
      {"stopped in its first second",
       {{'o', 1000}, {'c', 1000}, {'o', 1500}},
       {{1000, 1001, WorkState}, {1001, 1500, StopState}, {1500, 0, WorkState}}},
      {"stopped and started again within one second",
       {{'o', 1000}, {'c', 1000}, {'o', 1000}},
       {{1000, 1001, WorkState}, {1001, 1002, StopState}, {1002, 0, WorkState}}},
      {"killed in its first minute",
       {{'o', 1000}, {'k', 1030}, {'o', 1040}},
       {{1000, 1001, WorkState}, {1001, 1040, ErrorState}, {1040, 0, WorkState}}},
      {"killed and started again within one second",
       {{'o', 1000}, {'k', 1000}, {'o', 1000}},
       {{1000, 1001, WorkState}, {1001, 1002, ErrorState}, {1002, 0, WorkState}}},
      {"killed, then stopped, in one second",
       {{'o', 1000}, {'k', 1000}, {'o', 1000}, {'c', 1000}, {'o', 1000}},
       {{1000, 1001, WorkState},
        {1001, 1002, ErrorState},
        {1002, 1003, WorkState},
        {1003, 1004, StopState},
        {1004, 0, WorkState}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StatesT> j;
    for (const Step& s : c.steps) {
      now_ = s.at;
      if (s.what == 'o') {
        j = Journal();
        ASSERT_TRUE(j->Open());
      } else if (s.what == 'c') {
        ASSERT_TRUE(j->Close());
        j.reset();
      } else {
        j.reset();
      }
    }
    ExpectRanges(Stored(), c.want);
    ExpectRanges(j->Ranges(), c.want);
    ASSERT_TRUE(j->Close());
    ASSERT_TRUE(db_->NewRemove().From(kCollection).Remove());  // the next case starts afresh
  }
}

TEST_F(WorkCheckerTest, ShortHeartbeatFileIsAnUncleanStopAtItsTime) {
  {
    auto j = Journal();
    ASSERT_TRUE(j->Open());
  }
  // Cut while it was written: the file's modification time is the last sign of life.
  std::ofstream(Heartbeat(), std::ios::trunc) << "abc";
  std::filesystem::last_write_time(Heartbeat(),
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_seconds(std::chrono::seconds(1060))));
  now_ = 1500;
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 1060, WorkState}, {1060, 1500, ErrorState}, {1500, 0, WorkState}});
  // Written anew.
  EXPECT_EQ(std::filesystem::file_size(Heartbeat()), 8u);
  EXPECT_EQ(HeartbeatValue(), 1500u);
  ASSERT_TRUE(j->Close());
}

TEST_F(WorkCheckerTest, StopThatCannotRemoveTheHeartbeatIsStillRecorded) {
  {
    auto j = Journal();
    ASSERT_TRUE(j->Open());
    // A folder in the file's place: its removal fails with something other than "not found".
    std::filesystem::remove(Heartbeat());
    std::filesystem::create_directories(Heartbeat() / "x");
    now_ = 1100;
    auto st = j->Close();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("remove"), std::string::npos);
  }
  ExpectRanges(Stored(), {{1000, 1100, WorkState}, {1100, 0, StopState}});
  // The file left behind beside the stopped period is no unclean stop.
  std::filesystem::remove_all(Heartbeat());
  WriteHeartbeat(1099);
  now_ = 1200;
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 1100, WorkState}, {1100, 1200, StopState}, {1200, 0, WorkState}});
  ASSERT_TRUE(j->Close());
}

TEST_F(WorkCheckerTest, CloseAfterAFailedOpenRemovesTheHeartbeat) {
  WriteHeartbeat(900);
  StatesT j(nullptr, dir_.str() + "/", [this] { return now_.load(); });
  EXPECT_FALSE(j.Open());
  // A journal whose open failed still closes without error, and does not leave the file for the
  // next start to stumble on.
  EXPECT_TRUE(j.Close());
  EXPECT_FALSE(std::filesystem::exists(Heartbeat()));
}

// A period whose document cannot be read is left out and the journal still opens. When the damaged
// one may be the latest, no earlier period is closed in its place; otherwise the latest readable
// one is. The damaged document is not written over.
TEST_F(WorkCheckerTest, DamagedPeriodIsLeftOutAndNoOtherTakesItsPlace) {
  struct Case {
    const char* damaged;
    std::vector<std::tuple<int64_t, int64_t, int8_t>> stored;
  };
  const Case cases[] = {
      {"1100", {{1000, 1100, WorkState}, {1200, 0, WorkState}}},
      {"1000", {{1100, 1200, StopState}, {1200, 0, WorkState}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    std::filesystem::remove_all(dir_ / "cfg");
    OpenStore();
    now_ = 1000;
    {
      auto j = Journal();
      ASSERT_TRUE(j->Open());
      now_ = 1100;
      ASSERT_TRUE(j->Close());
    }
    const auto doc = dir_ / "cfg" / kCollection / c.damaged;
    std::filesystem::resize_file(doc, std::filesystem::file_size(doc) - 3);
    const auto size = std::filesystem::file_size(doc);
    OpenStore();
    now_ = 1200;
    auto j = Journal();
    ASSERT_TRUE(j->Open());
    ExpectRanges(Stored(), c.stored);
    EXPECT_EQ(std::filesystem::file_size(doc), size);
    now_ = 1300;
    ASSERT_TRUE(j->Close());
  }
}

}  // namespace
}  // namespace korvald::work_checker
