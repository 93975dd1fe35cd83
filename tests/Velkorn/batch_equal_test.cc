// A batch stores exactly what the same rows added one by one store: three bases of the same
// shape take the same rows, one through AddBatch, one through Add and one through AddRows taken
// in parts as the TCP batch write takes them (a no-wait call as far as it goes, then one row
// without, and so on), and must agree on every row's outcome, every block of every chain (position,
// header, rows, blob bytes) and every series index (counts, bounds, sub-indexes). The batches run
// over several calls on one engine, so that what the batch append keeps between them meets new,
// deleted and unknown series.
#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/engine_fixture.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {
namespace {

using namespace testing_engine;
using tamv_types::Bytes;

struct Row {
  int64_t id, time;
  // A typed number, or (when `raw` is set) a byte run as the TCP packets carry it.
  int64_t v = 0;
  bool raw = false;
  Bytes bytes{};
  uint8_t q = 0;
};

// Rows handed out as a batch; records every outcome.
class Batch : public Velkorn::RowSourceT {
 public:
  explicit Batch(const std::vector<Row>& rows) : rows_(rows) {}
  bool Next(Velkorn::BatchRowT& row) override {
    if (next_ >= rows_.size()) return false;
    const Row& r = rows_[next_++];
    q_ = {r.q, 2, 3, 4};
    row = Velkorn::BatchRowT{r.id, r.time, nullptr, q_.data()};
    if (r.raw) {
      row.bytes = r.bytes;
    } else {
      value_ = tamv_types::Value(r.v);
      row.value = &value_;
    }
    return true;
  }
  bool Stored(const cust_error::Status& st) override {
    heard.push_back(st ? "" : st.error().Message());
    return true;
  }
  std::vector<std::string> heard;

 private:
  const std::vector<Row>& rows_;
  size_t next_ = 0;
  tamv_types::Value value_;
  std::array<uint8_t, 4> q_{};
};

std::vector<std::string> AddOneByOne(Velkorn& db, const std::vector<Row>& rows) {
  std::vector<std::string> heard;
  for (const Row& r : rows) {
    const std::array<uint8_t, 4> q{r.q, 2, 3, 4};
    auto res = r.raw ? db.Add(r.id, r.time, tamv_types::Value(r.bytes), q)
                     : db.Add(r.id, r.time, tamv_types::Value(r.v), q);
    heard.push_back(res ? "" : res.error().Message());
  }
  return heard;
}

// The rows through AddRows in parts: each no-wait call takes what it may, then a call without
// takes the next row, until every row is taken.
std::vector<std::string> AddInParts(Velkorn& db, const std::vector<Row>& rows, int* waits) {
  std::vector<tamv_types::Value> values;
  std::vector<std::array<uint8_t, 4>> qs;
  std::vector<Velkorn::BatchRowT> batch;
  values.reserve(rows.size());
  qs.reserve(rows.size());
  for (const Row& r : rows) {
    qs.push_back({r.q, 2, 3, 4});
    Velkorn::BatchRowT b{r.id, r.time, nullptr, qs.back().data()};
    if (r.raw) {
      b.bytes = r.bytes;
    } else {
      b.value = &values.emplace_back(r.v);
    }
    batch.push_back(b);
  }
  std::vector<std::string> heard;
  auto stored = [&heard](const cust_error::Status& st) {
    heard.push_back(st ? "" : st.error().Message());
    return true;
  };
  std::span<const Velkorn::BatchRowT> left(batch);
  while (!left.empty()) {
    left = left.subspan(NoWaitAddRows(db, left, stored));
    if (left.empty()) break;
    ++*waits;
    left = left.subspan(db.AddRows(left.first(1), stored));
  }
  return heard;
}

// The series index and every block of the chain, as text.
std::string Dump(Velkorn& db, int64_t id) {
  std::ostringstream out;
  auto idx = db.GetVar(id);
  if (!idx) return "no index";
  const BlockIndexData d = idx->Snapshot();
  out << "index S" << d.S << " E" << d.E << " C" << d.Count << " R" << d.RowCount << " [" << d.Min
      << "," << d.Max << "]";
  for (const auto& s : d.subIndex) {
    out << " sub{" << s.Count << " " << s.S << "-" << s.E << " [" << s.Min << "," << s.Max << "]}";
  }
  out << "\n";
  int64_t at = d.S;
  for (int64_t n = 0; at != kNoBlock && n <= d.Count + 1; ++n) {
    auto ref = db.GetBlockList().GetBlockInfoByOffset(at, id, Access::kReader);
    if (!ref) return out.str() + "read error " + ref.error().Message();
    EXPECT_TRUE(db.GetBlockList().GetBlockData(*ref->block));
    std::lock_guard lk(ref->block->mx);
    const RowBlockT& b = *ref->block;
    out << "block " << at << " p" << b.PreviewBlock << " n" << b.NextBlock << " o" << b.Offset
        << " [" << b.Min << "," << b.Max << "] c" << int(b.Class) << ":";
    if (b.Class == SimpleClass) {
      for (int64_t k = 0; k < b.Offset; ++k) {
        const RowT& r = b.Rows[static_cast<size_t>(k)];
        out << " " << r.Time << "=";
        for (uint8_t x : r.Val) out << int(x) << ".";
        out << "q" << int(r.Q[0]);
      }
    } else {
      for (uint8_t x : b.Blob) out << " " << int(x);
    }
    out << "\n";
    at = b.NextBlock;
  }
  return out.str();
}

class BatchEqualTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeBases("64mb"); }
  // Three fresh bases of `size` with series 1, 2 (LINT) and 3 (STRING).
  void MakeBases(const std::string& size) {
    for (auto& b : bases_) {
      if (b && b->Db()) {
        EXPECT_TRUE(b->Db()->Close());
      }
      b = NewBase(dir_.str(), "mem_fs", 4);
      b->DbSize = size;
      auto st = Open(*b);
      ASSERT_TRUE(st) << st.error().Message();
      AddSeries(*b->Db(), 1);
      AddSeries(*b->Db(), 2);
      AddSeries(*b->Db(), 3, STRING);
    }
  }
  void TearDown() override {
    for (auto& b : bases_) {
      if (b->Db()) {
        EXPECT_TRUE(b->Db()->Close());
      }
    }
  }
  Velkorn& batched() { return *bases_[0]->Db(); }
  Velkorn& single() { return *bases_[1]->Db(); }
  Velkorn& parted() { return *bases_[2]->Db(); }
  std::vector<Velkorn*> all() { return {&batched(), &single(), &parted()}; }

  // Stores `rows` the three ways and compares outcomes and the stored state of `series`.
  void Both(const std::vector<Row>& rows, const std::vector<int64_t>& series) {
    Batch src(rows);
    batched().AddBatch(src);
    const std::vector<std::string> one = AddOneByOne(single(), rows);
    EXPECT_EQ(src.heard, one);
    EXPECT_EQ(AddInParts(parted(), rows, &waits_), one);
    for (int64_t id : series) {
      EXPECT_EQ(Dump(batched(), id), Dump(single(), id)) << "series " << id;
      EXPECT_EQ(Dump(parted(), id), Dump(single(), id)) << "series " << id;
    }
  }

  korvald::testing::TestDir dir_{"batch_equal"};
  std::unique_ptr<BaseT> bases_[3];
  int waits_ = 0;  // rows the no-wait calls left to a call without
};

Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST_F(BatchEqualTest, BatchesStoreWhatSingleAddsStore) {
  // Interleaved appends over two block ends, rows older than the newest (a split, a new first
  // block, the gap between blocks), same-time overwrites of an old and of the newest row, byte
  // runs shorter and longer than 8 bytes, blob records, an unknown series.
  std::vector<Row> first;
  for (int64_t t = 10; t <= 100; t += 10) {
    first.push_back({1, t, t, false, {}, uint8_t(t)});
    first.push_back({2, t + 1, -t, false, {}, uint8_t(t + 1)});
  }
  const std::vector<Row> mixed = {
      {1, 35, 350},
      {1, 100, 1000},  // the newest row again
      {2, 5, 50},      // before the first row
      {1, 110, 0, true, B({1, 2, 3})},
      {77, 1, 1},
      {2, 111, 0, true, B({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12})},
      {3, 10, 0, true, B({'a', 'b', 'c'})},
      {1, 120, 0, true, B({})},
      {3, 20, 0, true, Bytes(100, 'x')},
      {3, 10, 0, true, B({'z'})},
      {1, 45, 450},
      {1, 46, 460},
      {1, 47, 470},
      {2, 112, 1120},
      {1, 130, 1300},
      {1, 125, 1250},
  };
  first.insert(first.end(), mixed.begin(), mixed.end());
  Both(first, {1, 2, 3});
  // Block ends, inserts, blob records and the unknown series are not for a no-wait call.
  EXPECT_GE(waits_, 10);

  // Between batches a series goes and another comes: rows of the one fail, the other's first
  // row places its first block and the rows after it are plain appends.
  for (Velkorn* db : all()) {
    ASSERT_TRUE(db->DelSeries(2));
    AddSeries(*db, 4);
  }
  Both({{2, 200, 1},
        {4, 1, 1},
        {4, 2, 2},
        {1, 140, 3},
        {4, 3, 3},
        {4, 4, 4},
        {4, 5, 5},
        {1, 150, 4}},
       {1, 4});

  // A series made by its first row in the middle of a batch (the engine adds unknown series).
  for (Velkorn* db : all()) db->GetBlockList().SetAutoAddSeries(true);
  Both({{1, 160, 1}, {5, 1, 1}, {1, 170, 2}, {5, 2, 2}, {5, 3, 3}, {1, 165, 9}}, {1, 5});
  for (Velkorn* db : all()) db->GetBlockList().SetAutoAddSeries(false);

  // Once closed, every row of a batch is refused as a single add is.
  for (Velkorn* db : all()) ASSERT_TRUE(db->Close());
  Batch src(first);
  batched().AddBatch(src);
  const std::vector<std::string> one = AddOneByOne(single(), first);
  EXPECT_EQ(src.heard, one);
  EXPECT_EQ(AddInParts(parted(), first, &waits_), one);
  EXPECT_EQ(src.heard.front(), cust_error::Error(cust_error::BaseNotOpened).Message());
}

// At the size limit a full block is renewed by recycling a series' oldest block, which only the
// whole write lock may do: a plain append that meets it under the shared lock leaves it to the
// whole road, and the three ways still agree.
TEST_F(BatchEqualTest, BatchesRecycleAtTheSizeLimitAsSingleAddsDo) {
  MakeBases("1kb");  // 130-byte blocks: 6 data blocks after the info block and series 3's
  std::vector<Row> rows;
  for (int64_t t = 1; t <= 20; ++t) {
    rows.push_back({1, t, t});
    rows.push_back({2, t, -t});
  }
  Both(rows, {1, 2});
  EXPECT_LT(single().GetVar(1)->Snapshot().RowCount + single().GetVar(2)->Snapshot().RowCount,
            40);  // blocks went back to the start
}

// A no-wait call stops before a row that would wait, having changed nothing for it: the base
// write lock or the series' last block taken by another holder, a series retained by time (its
// hand-over may wait for the retention worker).
TEST_F(BatchEqualTest, NoWaitRowsStopBeforeWhatWouldWait) {
  Velkorn& db = single();
  ASSERT_TRUE(Put(db, 1, 10, 1));
  ASSERT_TRUE(Put(db, 2, 10, 1));
  const std::array<uint8_t, 4> q{};
  const tamv_types::Value v(int64_t{5});
  const std::vector<Velkorn::BatchRowT> rows = {
      {1, 20, &v, q.data()}, {2, 20, &v, q.data()}, {1, 30, &v, q.data()}};
  int heard = 0;
  auto stored = [&heard](const cust_error::Status& st) {
    EXPECT_TRUE(st);
    ++heard;
    return true;
  };
  auto count = [&db](int64_t id) { return db.GetVar(id)->Snapshot().RowCount; };
  {
    std::lock_guard base(db.GetBlockList().WriteLock());
    std::thread other([&] { EXPECT_EQ(NoWaitAddRows(db, rows, stored), 0u); });
    other.join();
  }
  {
    auto last = db.GetBlockList().LastBlocks().Load(2);
    std::lock_guard held(last->mx);
    std::thread other([&] { EXPECT_EQ(NoWaitAddRows(db, rows, stored), 1u); });
    other.join();
  }
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(count(2), 1);

  ASSERT_TRUE(db.Series().Update(2, LINT, "s2", "", LoopingT{LoopingByTime, "1h", {}}, 0));
  EXPECT_EQ(NoWaitAddRows(db, std::span(rows).subspan(1), stored), 0u);
  EXPECT_EQ(count(2), 1);
  EXPECT_EQ(db.AddRows(std::span(rows).subspan(1), stored), 2u);
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(count(1), 3);
  EXPECT_EQ(count(2), 2);
}

}  // namespace
}  // namespace korvald::velkorn
