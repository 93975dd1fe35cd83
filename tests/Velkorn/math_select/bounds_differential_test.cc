// The aggregate read's minimum and maximum against a plain scan of the stored rows, after every
// step of a random run of appends, out-of-order inserts, same-time overwrites, row and series
// deletes, recycling at the size limit, retention by life time and reopens: block bounds kept
// from one step to the next must never stand for rows that changed.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/engine_fixture.h"
#include "Velkorn/math_select/range_for_math.h"
#include "Velkorn/read_series.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn::math_select {
namespace {

using namespace testing_engine;

constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinute = 60'000'000'000;

bool Same(const MathValue& a, const MathValue& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  return a == b;
}

// The strict running minimum or maximum of the rows inside [lo, hi], in time order.
MathValue Expected(int64_t type, const Rows& rows, int64_t lo, int64_t hi, bool isMax) {
  auto start = isMax ? tamv_types::GetMinFromType(type) : tamv_types::GetMaxFromType(type);
  MathValue best = *start;
  for (auto it = rows.lower_bound(lo); it != rows.end() && it->first <= hi; ++it) {
    if (type == LREAL) {
      const double v = std::bit_cast<double>(it->second);
      const double b = std::get<double>(best);
      if (isMax ? v > b : v < b) best = v;
    } else {
      const int64_t v = it->second;
      const int64_t b = std::get<int64_t>(best);
      if (isMax ? v > b : v < b) best = v;
    }
  }
  return best;
}

class BoundsDifferentialTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRows = 4;  // rows per block

  void SetUp() override {
    config::Cfg.Update(
        [](config::CfgValuesT& v) { v.WebClientApi.DTimeout = std::chrono::minutes(1); });
    base = NewBase(dir.str(), "mem_fs", kRows);
    base->DbSize = "24kb";  // about 190 blocks: placements recycle the oldest blocks
    Open();
    for (int64_t id : {1, 2}) Add(id);
  }
  void TearDown() override { EXPECT_TRUE(db->Close()); }

  void Open() {
    auto st = velkorn::Open(*base);
    ASSERT_TRUE(st) << st.error().Message();
    db = base->Db();
  }
  void Reopen() {
    ASSERT_TRUE(db->Close());
    base->ClearDb();
    Open();
  }
  static int64_t TypeOf(int64_t id) { return id == 1 ? LREAL : LINT; }
  void Add(int64_t id) {
    SeriesT s;
    s.Id = id;
    s.Type = TypeOf(id);
    s.Name = "s" + std::to_string(id);
    s.Looping = LoopingT{LoopingOff, "1m", {}};
    ASSERT_TRUE(db->AddSeries(s));
  }
  void SetLooping(int64_t id, const LoopingT& l) {
    ASSERT_TRUE(db->Series().Update(id, TypeOf(id), "s" + std::to_string(id), "", l, 0));
  }

  // Mostly spread values, so that a row left behind or missed shows in some window's result;
  // now and then one of the values whose comparisons are special.
  tamv_types::Value Pick(int64_t id) {
    static const double nan = std::numeric_limits<double>::quiet_NaN();
    static const double inf = std::numeric_limits<double>::infinity();
    static const double big = std::numeric_limits<double>::max();
    static const std::vector<double> reals = {0.0, -0.0, nan, nan, 7, 7, -inf, inf, big, -big};
    static const std::vector<int64_t> ints = {0, 7, 7, kLow, kHigh};
    const bool special = rng() % 100 < (id == 1 ? 15 : 5);
    const int64_t spread = static_cast<int64_t>(rng() % 100001) - 50000;
    if (id == 1) {
      return tamv_types::Value(special ? reals[rng() % reals.size()] : spread / 8.0);
    }
    return tamv_types::Value(special ? ints[rng() % ints.size()] : spread);
  }
  void Put(int64_t id, int64_t t) {
    std::array<uint8_t, 4> q{0, 0, 0, 0xc0};
    if (db->Add(id, t, Pick(id), q)) ++stored;
  }

  // Min and max over several windows (the whole series, windows that cut blocks, windows that
  // cover some whole), each asked twice: once as the blocks are, once with the bounds the first
  // read kept.
  void Check(int64_t id, int step) {
    if (!db->GetVar(id)) return;
    const Rows rows = ReadAll(*db, id);
    std::vector<std::pair<int64_t, int64_t>> windows = {{kLow, kHigh}};
    if (!rows.empty()) {
      const int64_t a = rows.begin()->first, z = rows.rbegin()->first;
      std::uniform_int_distribution<int64_t> at(a - 2, z + 2);
      for (int k = 0; k < 3; ++k) {
        int64_t lo = at(rng), hi = at(rng);
        if (lo > hi) std::swap(lo, hi);
        windows.emplace_back(lo, hi);
        windows.emplace_back(lo, lo + static_cast<int64_t>(rng() % 40));
      }
      windows.emplace_back(a + 1, kHigh);
    }
    for (auto [lo, hi] : windows) {
      for (int64_t alg : {MinA | MaxA, MaxA}) {
        for (int pass = 0; pass < 2; ++pass) {
          auto m = GetRangeForMath(db->GetBlockList(), db->Converter(),
                                   Resolved(db->GetBlockList(), id), lo, hi, alg, {});
          ASSERT_TRUE(m) << m.error().Message();
          for (bool isMax : {false, true}) {
            if (!(alg & (isMax ? MaxA : MinA))) continue;
            const MathValue got = m->at(isMax ? "max" : "min");
            ASSERT_TRUE(Same(got, Expected(TypeOf(id), rows, lo, hi, isMax)))
                << "step " << step << " series " << id << " window [" << lo << ", " << hi << "] "
                << (isMax ? "max" : "min") << " pass " << pass;
          }
        }
      }
    }
    if (db->GetBlockList().Bounds().TEST_Size() > 0) ++withBounds;
  }

  korvald::testing::TestDir dir{"bounds-diff"};
  std::unique_ptr<BaseT> base;
  std::shared_ptr<Velkorn> db;
  std::mt19937_64 rng{20261216};
  int stored = 0;
  int withBounds = 0;
};

TEST_F(BoundsDifferentialTest, MinMaxMatchAPlainScanAfterEveryChange) {
  std::map<int64_t, int64_t> last = {{1, 0}, {2, 0}};
  for (int step = 0; step < 300; ++step) {
    const int64_t id = 1 + static_cast<int64_t>(rng() % 2);
    const int op = static_cast<int>(rng() % 100);
    const Rows rows = db->GetVar(id) ? ReadAll(*db, id) : Rows{};
    if (op < 40 || rows.empty()) {  // appends
      for (int64_t k = 1 + static_cast<int64_t>(rng() % 9); k > 0; --k) {
        last[id] += 1 + static_cast<int64_t>(rng() % 3);
        Put(id, last[id]);
      }
    } else if (op < 55) {  // out-of-order inserts (some at a stored time: overwrites)
      std::uniform_int_distribution<int64_t> at(rows.begin()->first - 3, last[id]);
      for (int k = 0; k < 3; ++k) Put(id, at(rng));
    } else if (op < 68) {  // same-time overwrites
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      Put(id, it->first);
    } else if (op < 78) {  // row deletes
      auto it = rows.begin();
      std::advance(it, static_cast<long>(rng() % rows.size()));
      const int64_t span = static_cast<int64_t>(rng() % 12);
      ASSERT_TRUE(db->DelRows(id, it->first, it->first + span));
    } else if (op < 84) {
      Reopen();
    } else if (op < 88) {  // retention: a row two minutes on drops every older block
      SetLooping(id, LoopingT{LoopingByTime, "1m", {}});
      last[id] += 2 * kMinute;
      Put(id, last[id]);
      Reopen();  // the retention worker has run its queue
      SetLooping(id, LoopingT{LoopingOff, "1m", {}});
    } else if (op < 90) {  // the series goes and comes back empty
      ASSERT_TRUE(db->DelSeries(id));
      Add(id);
    } else {
      for (int k = 0; k < 20; ++k) {
        last[id] += 1;
        Put(id, last[id]);
      }
    }
    for (int64_t s : {1, 2}) ASSERT_NO_FATAL_FAILURE(Check(s, step));
  }
  EXPECT_GT(stored, 1000);
  EXPECT_GT(withBounds, 300);  // the reads did walk on kept bounds
}

}  // namespace
}  // namespace korvald::velkorn::math_select
