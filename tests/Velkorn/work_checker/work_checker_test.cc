#include "Velkorn/work_checker/work_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "Velkorn/Util/big_endian.h"
#include "project/project.h"
#include "testing/poll.h"
#include "testing/test_dir.h"

namespace korvald::work_checker {
namespace {

class WorkCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = zelt::PlenvarT::Open((dir_ / "cfg/main.cfg").string(),
                                   project::CatalogueOptions(std::string(32, 'k')));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  std::unique_ptr<StatesT> Journal() {
    return std::make_unique<StatesT>(db_, dir_.str() + "/", [this] { return now_.load(); });
  }
  std::filesystem::path Heartbeat() const { return dir_ / kHeartbeatFile; }
  // The heartbeat thread creates the file and then writes its 8 bytes: a beat is there once the
  // file has them all.
  bool Beaten() const {
    std::error_code ec;
    return std::filesystem::file_size(Heartbeat(), ec) == 8 && !ec;
  }
  uint64_t HeartbeatValue() const {
    std::ifstream in(Heartbeat(), std::ios::binary);
    uint8_t b[8] = {};
    in.read(reinterpret_cast<char*>(b), 8);
    EXPECT_EQ(in.gcount(), 8);
    return util::GetU64(b);
  }
  // The periods as stored, read back by a fresh journal's view of the collection.
  std::vector<RangeT> Stored() {
    std::vector<RangeT> out;
    auto rows = db_->NewSelect().From(kCollection).Select();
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
  // The first heartbeat is written at once (the period is a minute).
  ASSERT_TRUE(testing::PollUntil([&] { return Beaten(); }));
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
    ASSERT_TRUE(testing::PollUntil([&] { return Beaten(); }));
    // Gone without Close: the heartbeat file stays behind (here with a later beat).
  }
  {
    std::ofstream out(Heartbeat(), std::ios::binary | std::ios::trunc);
    uint8_t b[8];
    util::PutU64(b, 1060);
    out.write(reinterpret_cast<const char*>(b), 8);
  }
  now_ = 1500;
  auto j = Journal();
  ASSERT_TRUE(j->Open());
  ExpectRanges(Stored(), {{1000, 1060, WorkState}, {1060, 1500, ErrorState}, {1500, 0, WorkState}});
  now_ = 1600;
  ASSERT_TRUE(j->Close());
}

TEST_F(WorkCheckerTest, ShortHeartbeatFileFailsOpen) {
  std::ofstream(Heartbeat()) << "abc";
  auto j = Journal();
  EXPECT_FALSE(j->Open());
  // A journal whose open failed still closes without error.
  EXPECT_TRUE(j->Close());
}

}  // namespace
}  // namespace korvald::work_checker
