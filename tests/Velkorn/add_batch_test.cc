#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velkorn/engine_fixture.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;

// A batch of (series, time, value) rows; records every outcome and stops at the first error
// when asked to.
class VecRows : public Velkorn::RowSourceT {
 public:
  struct Row {
    int64_t id, time, v;
  };
  VecRows(std::vector<Row> rows, bool stopAtError) : rows_(std::move(rows)), stop_(stopAtError) {}
  bool Next(Velkorn::BatchRowT& row) override {
    if (next_ >= rows_.size()) return false;
    const Row& r = rows_[next_++];
    value_ = tamv_types::Value(r.v);
    row = Velkorn::BatchRowT{r.id, r.time, &value_, q_.data()};
    return true;
  }
  bool Stored(const cust_error::Status& st) override {
    heard.push_back(st ? "" : st.error().Message());
    return st || !stop_;
  }
  std::vector<std::string> heard;  // empty for a stored row, else the error's text

 private:
  std::vector<Row> rows_;
  bool stop_;
  size_t next_ = 0;
  tamv_types::Value value_;
  std::array<uint8_t, 4> q_{1, 2, 3, 4};
};

class AddBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = NewBase(dir_.str(), "mem_fs", 4);
    auto st = Open(*base_);
    ASSERT_TRUE(st) << st.error().Message();
    db_ = base_->Db();
    AddSeries(*db_, 1);
    AddSeries(*db_, 2);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }

  korvald::testing::TestDir dir_{"add_batch"};
  std::unique_ptr<BaseT> base_;
  std::shared_ptr<Velkorn> db_;
};

// A batch stores its rows in order exactly as single adds do: appends across block ends, older
// rows inserted, a row of the same time overwritten, and a row of an unknown series refused on
// its own. The source hears every outcome in order; stopping at an error keeps the rows before.
TEST_F(AddBatchTest, StoresRowsInOrderWithPerRowOutcomes) {
  const std::vector<VecRows::Row> rows = {
      {1, 10, 1}, {2, 10, 2}, {1, 20, 3}, {77, 5, 4}, {1, 30, 5},  {1, 40, 6},
      {1, 50, 7}, {1, 15, 8}, {1, 20, 9}, {2, 5, 10}, {1, 60, 11},
  };
  auto single = db_->Add(77, 5, tamv_types::Value(int64_t{4}), std::array<uint8_t, 4>{1, 2, 3, 4});
  ASSERT_FALSE(single);
  const std::string unknown = single.error().Message();
  const std::string ok;
  {
    VecRows src(rows, false);
    db_->AddBatch(src);
    EXPECT_EQ(src.heard,
              (std::vector<std::string>{ok, ok, ok, unknown, ok, ok, ok, ok, ok, ok, ok}));
    EXPECT_EQ(ReadAll(*db_, 1),
              (Rows{{10, 1}, {15, 8}, {20, 9}, {30, 5}, {40, 6}, {50, 7}, {60, 11}}));
    EXPECT_EQ(ReadAll(*db_, 2), (Rows{{5, 10}, {10, 2}}));
    EXPECT_EQ(db_->GetVar(1)->Snapshot().RowCount, 7);
  }
  {
    VecRows src({{2, 20, 20}, {77, 1, 1}, {2, 30, 30}}, true);
    db_->AddBatch(src);
    EXPECT_EQ(src.heard, (std::vector<std::string>{ok, unknown}));
    EXPECT_EQ(ReadAll(*db_, 2), (Rows{{5, 10}, {10, 2}, {20, 20}}));
  }
}

TEST_F(AddBatchTest, ClosedEngineRefusesEveryRow) {
  ASSERT_TRUE(db_->Close());
  VecRows src({{1, 10, 1}, {2, 10, 2}}, false);
  db_->AddBatch(src);
  const std::string closed = cust_error::Error(cust_error::BaseNotOpened).Message();
  EXPECT_EQ(src.heard, (std::vector<std::string>{closed, closed}));
  db_.reset();
}

}  // namespace
}  // namespace korvald::velkorn
