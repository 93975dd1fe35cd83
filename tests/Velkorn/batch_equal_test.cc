// A batch stores exactly what the same rows added one by one store: two bases of the same
// shape take the same rows, one through AddBatch and one through Add, and must agree on every
// row's outcome, every block of every chain (position, header, rows, blob bytes) and every
// series index (counts, bounds, sub-indexes). The batches run over several calls on one engine,
// so that what the batch append keeps between them meets new, deleted and unknown series.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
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
  void SetUp() override {
    for (auto& b : bases_) {
      b = NewBase(dir_.str(), "mem_fs", 4);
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

  // Stores `rows` both ways and compares outcomes and the stored state of `series`.
  void Both(const std::vector<Row>& rows, const std::vector<int64_t>& series) {
    Batch src(rows);
    batched().AddBatch(src);
    EXPECT_EQ(src.heard, AddOneByOne(single(), rows));
    for (int64_t id : series) EXPECT_EQ(Dump(batched(), id), Dump(single(), id)) << "series " << id;
  }

  korvald::testing::TestDir dir_{"batch_equal"};
  std::unique_ptr<BaseT> bases_[2];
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

  // Between batches a series goes and another comes: rows of the one fail, the other's first
  // row places its first block and the rows after it are plain appends.
  for (Velkorn* db : {&batched(), &single()}) {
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
  for (Velkorn* db : {&batched(), &single()}) db->GetBlockList().SetAutoAddSeries(true);
  Both({{1, 160, 1}, {5, 1, 1}, {1, 170, 2}, {5, 2, 2}, {5, 3, 3}, {1, 165, 9}}, {1, 5});
  for (Velkorn* db : {&batched(), &single()}) db->GetBlockList().SetAutoAddSeries(false);

  // Once closed, every row of a batch is refused as a single add is.
  for (Velkorn* db : {&batched(), &single()}) ASSERT_TRUE(db->Close());
  Batch src(first);
  batched().AddBatch(src);
  EXPECT_EQ(src.heard, AddOneByOne(single(), first));
  EXPECT_EQ(src.heard.front(), cust_error::Error(cust_error::BaseNotOpened).Message());
}

}  // namespace
}  // namespace korvald::velkorn
