// Shared helpers of the engine tests: a base record on a fresh folder with its data file, rows
// read back block by block through the block layer, and an event observer that records what it
// is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/base.h"
#include "Velkorn/blocks.h"
#include "Velkorn/read_point.h"
#include "Velkorn/read_series.h"
#include "Velkorn/read_window.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "event/event_system.h"
#include "testing/test_dir.h"

namespace korvald::velkorn::testing_engine {

// Rows of a series as stored: time -> value as a 64-bit number (the first 8 value bytes).
using Rows = std::map<int64_t, int64_t>;

inline std::string NextName() {
  static std::atomic<int> seq{0};
  return "b" + std::to_string(seq++);
}

// Makes the data file of a base the way base creation does.
inline void MakeDataFile(const BaseT& b) {
  base_fs::BaseInterface d;
  d.BlockSize = BlockSizeFor(b.DataSize);
  d.Path = b.Path;
  d.Name = b.Name;
  d.FsType = b.FsType;
  d.Size = 64 << 20;
  auto fs = base_fs::OpenFile(d);
  ASSERT_TRUE(fs);
  ASSERT_TRUE((*fs)->WriteAt(b.GenerateInfoBlock(), 0));
  ASSERT_TRUE((*fs)->Close());
}

inline std::unique_ptr<BaseT> NewBase(const std::string& folder, const std::string& fs_type,
                                      int64_t rows) {
  auto b = std::make_unique<BaseT>();
  b->Name = NextName();
  b->Path = folder;
  b->FsType = fs_type;
  b->DataSize = rows;
  b->DbSize = "64mb";
  MakeDataFile(*b);
  return b;
}

inline void AddSeries(Velkorn& db, int64_t id, int64_t type = LINT) {
  SeriesT s;
  s.Id = id;
  s.Type = type;
  s.Name = "s" + std::to_string(id);
  ASSERT_TRUE(db.Series().Add(s));
}

inline cust_error::Status Put(Velkorn& db, int64_t id, int64_t time, int64_t v) {
  std::array<uint8_t, 4> q{1, 2, 3, 4};
  auto r = db.Add(id, time, tamv_types::Value(v), q);
  if (!r) return cust_error::Fail(r.error());
  return {};
}

// Every row of the series, walking its chain from the first block; checks the chain's links and
// time order on the way.
inline Rows ReadAll(Velkorn& db, int64_t id) {
  Rows out;
  auto idx = db.GetVar(id);
  if (!idx) return out;
  BlockIndexData d = idx->Snapshot();
  int64_t at = d.S, prev = kNoBlock, last_time = kEmptyMax;
  for (int64_t n = 0; at != kNoBlock; ++n) {
    EXPECT_LE(n, d.Count) << "chain longer than the index says";
    if (n > d.Count) break;
    auto ref = db.GetBlockList().GetBlockInfoByOffset(at, id, Access::kReader);
    EXPECT_TRUE(ref) << ref.error().Message();
    if (!ref) break;
    EXPECT_TRUE(db.GetBlockList().GetBlockData(*ref->block));
    std::lock_guard lk(ref->block->mx);
    const RowBlockT& b = *ref->block;
    EXPECT_EQ(b.PreviewBlock, prev) << "block " << at;
    for (int64_t k = 0; k < b.Offset; ++k) {
      const RowT& r = b.Rows[static_cast<size_t>(k)];
      EXPECT_GT(r.Time, last_time) << "rows out of order in block " << at;
      last_time = r.Time;
      out[r.Time] = util::GetI64(r.Val.data());
    }
    prev = at;
    at = b.NextBlock;
  }
  EXPECT_EQ(prev, d.E);
  return out;
}

// Rows as the reads give them back, in the order they come: time and the stored value bytes.
using Recs = std::vector<std::pair<int64_t, tamv_types::Bytes>>;

// The 8 stored bytes of a LINT value.
inline tamv_types::Bytes Num(int64_t v) {
  tamv_types::Bytes b(8);
  util::PutI64(b.data(), v);
  return b;
}

// Every row of the series by a direction read over all times (toMax or toMin), values as stored.
inline Recs ReadRecs(Velkorn& db, int64_t id, int dir) {
  Recs out;
  auto r = GetRangeDirection(
      db.GetBlockList(), Resolved(db.GetBlockList(), id), std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(), 100000, dir, Converter{}, 0, ReadCancel{});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r || !r->Recs) return out;
  for (const RecT& rec : *r->Recs) {
    if (const auto* b = std::get_if<tamv_types::Bytes>(&rec.Value)) {
      out.emplace_back(rec.Time, *b);
    } else if (const Raw8* v = std::get_if<Raw8>(&rec.Value)) {
      out.emplace_back(rec.Time, tamv_types::Bytes(v->begin(), v->end()));
    } else {
      ADD_FAILURE() << "unexpected value kind at " << rec.Time;
    }
  }
  return out;
}

// A test on one base record `base` (made by the test): opens it expecting success, and lets go of
// its engine as a killed process would.
class OneBaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<Velkorn> OpenOk() {
    auto st = Open(*base);
    EXPECT_TRUE(st) << st.error().Message();
    return base->Db();
  }
  // What a killed process leaves: everything written so far stays, nothing is closed.
  void Kill(std::shared_ptr<Velkorn>& db) {
    base->ClearDb();
    db.reset();
  }
  std::string Prefix() const { return BaseFilePrefix(*base); }

  std::shared_ptr<BaseT> base;
};

// Records every event it is handed.
class Recorder : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    std::lock_guard lk(mu);
    got.push_back(*ev);
  }
  std::vector<event::EventT> Take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<event::EventT> got;
};

// AddRows as a network thread's try runs it: inside a no-wait scope.
inline size_t NoWaitAddRows(Velkorn& db, std::span<const Velkorn::BatchRowT> rows,
                            const std::function<bool(const cust_error::Status&)>& stored,
                            Velkorn::RunWhere* rest = nullptr) {
  util::NoWaitScope scope;
  return db.AddRows(rows, stored, rest);
}

// Add inside a no-wait scope: its outcome, or none when it would wait (nothing was changed).
inline std::optional<cust_error::Status> TryAdd(Velkorn& db, int64_t id, int64_t time,
                                                const tamv_types::Value& value,
                                                std::span<const uint8_t, 4> q) {
  util::NoWaitScope scope;
  auto r = db.Add(id, time, value, q);
  if (!r && r.error().IsWouldWait()) return std::nullopt;
  if (!r) return cust_error::Fail(r.error());
  return cust_error::Status{};
}

}  // namespace korvald::velkorn::testing_engine
