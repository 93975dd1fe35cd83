/*
 * Keeps one series' block index: the whole chain's first and last block, block and row counts and
 * time span, plus runs that each hold a block count, a first and last block and a time span. It
 * also reads and writes that index as a fixed big-endian record. The counting methods change the
 * index under mx as blocks are appended, inserted or placed first, or as blob records are added or
 * resized. When a run reaches IndexBlockSize, they return its position so the caller can run
 * SplitRun without mx. SplitRun walks the chain through ChainReaderT and cuts that run in two.
 * RunOf and GetIndexBlockByTime map a time to a run, or to the block where a forward walk starts.
 */
#include "Velkorn/block_index.h"

#include <algorithm>

#include "Velkorn/Util/big_endian.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

// L, n and the loop all come from subIndex.size(), so they agree; with one run the buffer is 108
// bytes and L is 104.
std::vector<uint8_t> BlockIndexData::encode() const {
  const size_t n = subIndex.size();
  std::vector<uint8_t> out(68 + 40 * n);
  uint8_t* p = out.data();
  util::PutU32(p, static_cast<uint32_t>(64 + 40 * n));
  util::PutI64(p + 4, Id);
  util::PutI64(p + 12, Max);
  util::PutI64(p + 20, Min);
  util::PutI64(p + 28, S);
  util::PutI64(p + 36, E);
  util::PutI64(p + 44, Count);
  util::PutI64(p + 52, RowCount);
  util::PutI64(p + 60, static_cast<int64_t>(n));
  for (size_t k = 0; k < n; ++k) {
    uint8_t* q = p + 68 + 40 * k;
    util::PutI64(q, subIndex[k].S);
    util::PutI64(q + 8, subIndex[k].E);
    util::PutI64(q + 16, subIndex[k].Max);
    util::PutI64(q + 24, subIndex[k].Min);
    util::PutI64(q + 32, subIndex[k].Count);
  }
  return out;
}

cust_error::Result<BlockIndexData> BlockIndexData::decode(std::span<const uint8_t> body) {
  // Offsets here count from the body, four less than the record's offsets; a field cut off by the
  // body's end reads as 0 instead of failing.
  auto field = [&](size_t at) -> int64_t {
    return at + 8 <= body.size() ? util::GetI64(body.data() + at) : 0;
  };
  BlockIndexData d;
  d.Id = field(0);
  d.Max = field(8);
  d.Min = field(16);
  d.S = field(24);
  d.E = field(32);
  d.Count = field(40);
  d.RowCount = field(48);
  int64_t n = field(56);
  // The count is checked against the record's length before anything is allocated.
  if (n < 0 ||
      (n > 0 && (body.size() < 64 || static_cast<uint64_t>(n) > (body.size() - 64) / 40))) {
    return cust_error::Fail(cust_error::BaseIndexCorrupted);
  }
  // Past the check, 64 + 40 x n fits the body, so the reserve is bounded by the record's length; a
  // 104-byte body admits n of 1 at most.
  d.subIndex.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    size_t at = 64 + 40 * static_cast<size_t>(k);
    if (at + 40 > body.size()) {
      return cust_error::Fail(cust_error::Error::Corruption("error load index"));
    }
    BlockSubIndexT s;
    s.S = field(at);
    s.E = field(at + 8);
    s.Max = field(at + 16);
    s.Min = field(at + 24);
    s.Count = field(at + 32);
    d.subIndex.push_back(s);
  }
  return d;
}

std::shared_ptr<BlockIndexT> BlockIndexT::Make(const std::shared_ptr<SeriesArenaT>& arena,
                                               BlockIndexData d) {
  // Without an arena the object comes from the ordinary heap, else through SeriesAllocT over the
  // arena.
  if (!arena) return std::make_shared<BlockIndexT>(std::move(d));
  return std::allocate_shared<BlockIndexT>(SeriesAllocT<BlockIndexT>(arena), std::move(d));
}

std::shared_ptr<BlockIndexT> BlockIndexT::First(int64_t id, int64_t pos, int64_t min, int64_t max,
                                                bool linked,
                                                const std::shared_ptr<SeriesArenaT>& arena) {
  auto fresh = Make(arena);
  fresh->Id = id;
  fresh->Count = 1;
  fresh->RowCount = 0;
  fresh->S = fresh->E = pos;
  fresh->Min = min;
  fresh->Max = max;
  // The one run covers the one block, so the chain and its run start with equal counts, S and E.
  fresh->subIndex.push_back(BlockSubIndexT{1, pos, pos, min, max});
  fresh->linkSeries = linked;
  return fresh;
}

void BlockIndexT::CountAppendedBlock(int64_t pos, int64_t min, int64_t max) {
  std::lock_guard il(mx);
  if (S == kNoBlock) S = pos;
  E = pos;
  // The last run grows while it holds fewer than IndexBlockSize blocks, and only its S and E move;
  // min and max only seed a fresh run once the last is full.
  if (!subIndex.empty() && subIndex.back().Count < IndexBlockSize) {
    auto& s = subIndex.back();
    if (s.S == kNoBlock) s.S = pos;
    s.E = pos;
    ++s.Count;
  } else {
    subIndex.push_back(BlockSubIndexT{1, pos, pos, min, max});
  }
  ++Count;
}

std::optional<size_t> BlockIndexT::CountInsertedBlock(int64_t pos, int64_t time) {
  std::lock_guard il(mx);
  std::optional<size_t> split;
  auto& subs = subIndex;
  // Only the first run strictly holding time, or the first gap strictly between two runs, takes
  // the block. With runs 10..20 and 30..40, time 15 adds to run 0 and time 25 inserts a one-block
  // run at 1. Time 20 changes no run, though Count still grows.
  for (size_t k = 0; k < subs.size(); ++k) {
    if (subs[k].Min < time && time < subs[k].Max) {
      // A run reaching IndexBlockSize is reported for SplitRun; a newly inserted one-block run
      // never is.
      if (++subs[k].Count >= IndexBlockSize) split = k;
      break;
    }
    if (k + 1 < subs.size() && subs[k].Max < time && time < subs[k + 1].Min) {
      subs.insert(subs.begin() + static_cast<std::ptrdiff_t>(k + 1),
                  BlockSubIndexT{1, pos, pos, time, time});
      break;
    }
  }
  ++Count;
  return split;
}

std::optional<size_t> BlockIndexT::CountFirstBlock(int64_t pos, int64_t time) {
  std::lock_guard il(mx);
  bool split = false;
  Min = std::min(Min, time);
  Max = std::max(Max, time);
  S = pos;
  // With no runs the chain's bounds and Count still change, but no split is reported.
  if (!subIndex.empty()) {
    auto& s = subIndex.front();
    s.Min = std::min(s.Min, time);
    s.Max = std::max(s.Max, time);
    s.S = pos;
    split = ++s.Count >= IndexBlockSize;
  }
  ++Count;
  return split ? std::optional<size_t>(0) : std::nullopt;
}

// With no runs this returns 0, which callers must not index; CountResizedRecord checks for that
// first.
size_t BlockIndexT::RunOf(int64_t t) const {
  const auto& subs = subIndex;
  for (size_t k = 0; k < subs.size(); ++k) {
    if (subs[k].Min <= t && t <= subs[k].Max) return k;
  }
  size_t k = 0;
  while (k + 1 < subs.size() && subs[k + 1].Min <= t) ++k;
  return k;
}

std::optional<size_t> BlockIndexT::CountBlobRecord(int64_t t, int64_t f, int64_t placed) {
  std::lock_guard il(mx);
  std::optional<size_t> split;
  const int64_t oldMin = Min, oldMax = Max;
  // No record yet (one record has Min == Max, so both empty values never stand for times).
  const bool empty = S == kNoBlock || (oldMin == kEmptyMin && oldMax == kEmptyMax);
  // Count grows before the empty case, so a first run built there holds the chain's whole block
  // count.
  Count += placed;
  auto& subs = subIndex;
  if (empty || subs.empty()) {
    // The first record: one run over the whole chain.
    Min = Max = t;
    S = E = f;
    subs.assign(1, BlockSubIndexT{Count, f, f, t, t});
    return split;
  }
  // The chain's bounds move here, but the run chosen below compares against oldMin and oldMax, so
  // a time equal to an old bound takes the middle branch.
  if (t > oldMax) {
    Max = t;
    E = f;
  }
  if (t < oldMin) {
    Min = t;
    S = f;
  }
  if (t < oldMin) {
    auto& s0 = subs.front();
    // The first run takes an earlier record while it has room; once full, a new run of `placed`
    // blocks goes in front.
    if (s0.Count < IndexBlockSize) {
      s0.Min = t;
      s0.S = f;
      s0.Count += placed;
    } else {
      subs.insert(subs.begin(), BlockSubIndexT{placed, f, f, t, t});
    }
  } else if (t > oldMax) {
    auto& sl = subs.back();
    if (sl.Count >= IndexBlockSize) {
      // An appended record begins at the block that was the chain's empty last block, so far
      // counted in the run before.
      if (sl.Count > 1) --sl.Count;
      subs.push_back(BlockSubIndexT{placed + 1, f, f, t, t});
    } else {
      sl.Max = t;
      sl.E = f;
      if (t < sl.Min) {
        sl.Min = t;
        sl.S = f;
      }
      sl.Count += placed;
    }
  } else {
    bool taken = false;
    // A gap between runs k and k+1 goes to run k if it has room, else to run k+1, else to a new
    // run between them; only a run reached from strictly inside is reported for a split.
    for (size_t k = 0; k < subs.size() && !taken; ++k) {
      auto& s = subs[k];
      if (s.Min < t && t < s.Max) {
        s.Count += placed;
        if (s.Count >= IndexBlockSize) split = k;
        taken = true;
      } else if (k + 1 < subs.size() && s.Max < t && t < subs[k + 1].Min) {
        auto& n = subs[k + 1];
        if (s.Count < IndexBlockSize) {
          s.Max = t;
          s.E = f;
          s.Count += placed;
        } else if (n.Count < IndexBlockSize) {
          n.Min = t;
          n.S = f;
          n.Count += placed;
        } else {
          subs.insert(subs.begin() + static_cast<std::ptrdiff_t>(k + 1),
                      BlockSubIndexT{placed, f, f, t, t});
        }
        taken = true;
      }
    }
    if (!taken) {
      // Run bounds left wide or narrow by deletes: the run the time falls into takes it.
      auto& s = subs[RunOf(t)];
      if (t < s.Min) {
        s.Min = t;
        s.S = f;
      }
      if (t > s.Max) {
        s.Max = t;
        s.E = f;
      }
      s.Count += placed;
    }
  }
  return split;
}

std::optional<size_t> BlockIndexT::CountResizedRecord(int64_t time, int64_t delta) {
  std::lock_guard il(mx);
  // Count moves by delta whatever the runs hold; the run's count stays at least 1, so shrinking a
  // 3-block run by 5 leaves 1.
  Count += delta;
  if (subIndex.empty()) return std::nullopt;
  const size_t k = RunOf(time);
  auto& s = subIndex[k];
  s.Count = std::max<int64_t>(s.Count + delta, 1);
  if (s.Count >= IndexBlockSize) return k;
  return std::nullopt;
}

cust_error::Status BlockIndexT::SplitRun(size_t k, const ChainReaderT& chain) {
  // The run is copied and mx dropped before the walk, since chain.header may read the file. The
  // lock is taken again only to store the halves, and a k no longer in range then changes nothing.
  BlockSubIndexT old;
  {
    std::lock_guard il(mx);
    if (k >= subIndex.size()) return {};
    old = subIndex[k];
  }
  const int64_t C = old.Count;
  // C of 0 or 1 gives H of 0 and no split; C of 5 gives H of 2, so a simple run splits into 2 and
  // 3 blocks.
  int64_t H = C / 2;
  if (H < 1) return {};
  // Walk H blocks from S: the H-th block ends the first half.
  int64_t pos = old.S, hthMax = 0, hthPos = kNoBlock, after = kNoBlock;
  int64_t recordStart = kNoBlock, recordTime = 0;
  for (int64_t n = 1;; ++n) {
    auto h = chain.header(pos);
    if (!h) return cust_error::Fail(h.error());
    // Consecutive blocks with the same Min count as one record; recordStart is the first block of
    // the record being walked.
    if (chain.blob && (recordStart == kNoBlock || h->Min != recordTime)) {
      recordStart = pos;
      recordTime = h->Min;
    }
    if (n >= H) {
      hthMax = h->Max;
      hthPos = pos;
      after = h->NextBlock;
      if (after == kNoBlock) return {};  // nothing after it to start a second half
      if (!chain.blob) break;
      // A blob run starts at a record's first block: the split moves past the record.
      auto next = chain.header(after);
      if (!next) return cust_error::Fail(next.error());
      if (next->Min != recordTime) {
        // The record at the cut is the run's last: no record after it starts a second half.
        if (recordStart == old.E) return {};
        hthPos = recordStart;
        hthMax = recordTime;
        H = n;
        break;
      }
    }
    if (n > C) return {};  // the run is shorter than it claims: leave it
    pos = h->NextBlock;
    if (pos == kNoBlock) return {};
  }
  auto second = chain.header(after);
  if (!second) return cust_error::Fail(second.error());
  const int64_t afterMin = second->Min;
  // A blob cut moved to the run's end leaves no second half.
  if (H >= C) return {};
  std::lock_guard il(mx);
  if (k >= subIndex.size()) return {};
  // The first half keeps S and Min and ends at the cut; the second starts at `after`, keeps E and
  // Max, and takes its Min from the block after the cut.
  BlockSubIndexT a{H, old.S, hthPos, old.Min, hthMax};
  BlockSubIndexT b{C - H, after, old.E, afterMin, old.Max};
  subIndex[k] = a;
  subIndex.insert(subIndex.begin() + static_cast<std::ptrdiff_t>(k + 1), b);
  return {};
}

int64_t GetIndexBlockByTime(const BlockIndexData& index, int64_t t) {
  // Index 0..100 with runs 0..40 and 60..100: t 50 gives run 0's E, t 70 gives run 1's S, and t
  // 150 gives E.
  if (t < index.Min) return index.S;
  if (t > index.Max) return index.E;
  for (size_t k = 0; k < index.subIndex.size(); ++k) {
    const auto& s = index.subIndex[k];
    if (s.Min <= t && s.Max >= t) return s.S;
    if (k > 0 && t > index.subIndex[k - 1].Max && t < s.Min) return index.subIndex[k - 1].E;
  }
  // Reached when t lies in the index's span but in no run and in no gap between two, such as
  // before the first run or after the last.
  return index.S;
}

}  // namespace korvald::velkorn
