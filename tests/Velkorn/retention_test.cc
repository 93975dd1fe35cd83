#include <gtest/gtest.h>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;

constexpr int64_t kMinute = 60'000'000'000;  // engine times are nanoseconds here

struct Levels {
  LoopingT series, base, cfg;
};

LoopingT ByTime(const char* lt) { return LoopingT{LoopingByTime, lt, {}}; }
LoopingT Keep() { return LoopingT{LoopingOff, "1m", {}}; }
LoopingT Inherit() { return LoopingT{}; }

// Rows of series 1 at the given minutes, the minute as the value.
class MinuteRows : public Velkorn::RowSourceT {
 public:
  explicit MinuteRows(const std::vector<int64_t>& minutes) : minutes_(minutes) {}
  bool Next(Velkorn::BatchRowT& row) override {
    if (next_ >= minutes_.size()) return false;
    const int64_t m = minutes_[next_++];
    value_ = tamv_types::Value(m);
    row = Velkorn::BatchRowT{1, m * kMinute, &value_, q_.data()};
    return true;
  }
  bool Stored(const cust_error::Status& st) override {
    if (!st) ++failed;
    return true;
  }
  int failed = 0;

 private:
  const std::vector<int64_t>& minutes_;
  size_t next_ = 0;
  tamv_types::Value value_;
  std::array<uint8_t, 4> q_{1, 2, 3, 4};
};

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::Cfg.Looping(); }
  void TearDown() override { ASSERT_TRUE(config::Cfg.SetLooping(saved_.Type, saved_.Lt)); }

  // Blocks of 4 rows at 10-minute steps: [0..30], [40..70], [80..110], written while the series
  // keeps everything; after a reopen the series takes the case's setting and the appends follow,
  // each
  // handing the series to the retention worker. Close drains the worker's queue.
  // With `batch` the appends go in as one batch, which hands the series over once for them all.
  Rows Run(const Levels& l, const std::vector<int64_t>& appendMinutes, bool batch = false) {
    EXPECT_TRUE(config::Cfg.SetLooping(l.cfg.Type, l.cfg.Lt));
    auto b = NewBase(dir.str(), "fs", 4);
    b->Looping.Type = l.base.Type;
    b->Looping.Lt = l.base.Lt;
    auto st = Open(*b);
    EXPECT_TRUE(st) << st.error().Message();
    auto db = b->Db();
    SeriesT s;
    s.Id = 1;
    s.Type = LINT;
    s.Name = "s1";
    s.Looping = Keep();  // the first rows are kept whatever the case
    EXPECT_TRUE(db->Series().Add(s));
    for (int64_t m = 0; m < 120; m += 10) EXPECT_TRUE(Put(*db, 1, m * kMinute, m));
    EXPECT_TRUE(db->Close());  // the worker has judged every hand-over of these rows
    b->ClearDb();
    st = Open(*b);
    EXPECT_TRUE(st) << st.error().Message();
    db = b->Db();
    EXPECT_TRUE(db->Series().Update(1, LINT, "s1", "", l.series, 0));
    if (batch) {
      MinuteRows src(appendMinutes);
      db->AddBatch(src);
      EXPECT_EQ(src.failed, 0);
    } else {
      for (int64_t m : appendMinutes) EXPECT_TRUE(Put(*db, 1, m * kMinute, m));
    }
    EXPECT_TRUE(db->Close());
    b->ClearDb();
    st = Open(*b);
    EXPECT_TRUE(st) << st.error().Message();
    db = b->Db();
    Rows out = ReadAll(*db, 1);
    BlockIndexData d = db->GetVar(1)->Snapshot();
    EXPECT_EQ(d.RowCount, static_cast<int64_t>(out.size()));
    if (!out.empty()) {
      EXPECT_EQ(d.Min, out.begin()->first);
    }
    freed_ = db->GetBlockList().FreeList().Count();
    EXPECT_TRUE(db->Close());
    return out;
  }

  static Rows From(int64_t firstMinute, const std::vector<int64_t>& appended) {
    Rows r;
    for (int64_t m = firstMinute; m < 120; m += 10) r[m * kMinute] = m;
    for (int64_t m : appended) r[m * kMinute] = m;
    return r;
  }

  size_t freed_ = 0;
  LoopingT saved_;
  korvald::testing::TestDir dir{"retention"};
};

// With a life time of one hour, appends at 150 to 153 minutes drop exactly the blocks whose last
// row is more than an hour before the newest row: [0..30] and [40..70], not [80..110] (43 minutes
// older). One append alone drops one block; a batch of four drops as four single appends do. The
// setting is the series', else the base's, else the configuration's; a "keep everything" level
// stops the inheritance. The four rows fill exactly the one new last block, so no dropped block is
// taken back for a later row while the worker runs, whatever its pace, and the freed count is
// exact.
TEST_F(RetentionTest, DropsBlocksOlderThanTheLifeTime) {
  const std::vector<int64_t> four{150, 151, 152, 153};
  struct Case {
    const char* name;
    Levels levels;
    std::vector<int64_t> appended;
    int64_t firstLeft;  // minute of the oldest row left
  };
  const Case cases[] = {
      {"series", {ByTime("1h"), Keep(), Keep()}, four, 80},
      {"one append, one block", {ByTime("1h"), Inherit(), Inherit()}, {150}, 40},
      {"base", {Inherit(), ByTime("1h"), Keep()}, four, 80},
      {"configuration", {Inherit(), Inherit(), ByTime("1h")}, four, 80},
      {"series keeps everything", {Keep(), ByTime("1h"), ByTime("1h")}, four, 0},
      {"base keeps everything", {Inherit(), Keep(), ByTime("1h")}, four, 0},
      {"nothing old enough", {ByTime("3h"), Inherit(), Inherit()}, four, 0},
      {"longer life time", {ByTime("90m"), Inherit(), Inherit()}, four, 40},
  };
  for (const Case& c : cases) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batch ? ", one batch" : ", single adds"));
      EXPECT_EQ(Run(c.levels, c.appended, batch), From(c.firstLeft, c.appended));
      EXPECT_EQ(freed_, static_cast<size_t>(c.firstLeft / 40));  // dropped blocks await reuse
    }
  }
}

}  // namespace
}  // namespace korvald::velkorn
