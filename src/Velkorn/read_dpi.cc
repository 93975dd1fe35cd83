#include "Velkorn/read_dpi.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velkorn/Util/compare.h"
#include "Velkorn/chain_walk.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

namespace {

constexpr int64_t kChunk = 1000;
constexpr size_t kGetRangeBudget = 10000;

// One candidate list: a's rows from `from`, then b's rows.
struct Candidates {
  const std::vector<RecT>& a;
  size_t from;
  const std::vector<RecT>& b;
  size_t size() const { return a.size() - std::min(from, a.size()) + b.size(); }
  const RecT& operator[](size_t i) const {
    const size_t na = a.size() - std::min(from, a.size());
    return i < na ? a[from + i] : b[i - na];
  }
};

// Indexes of the minimum and the maximum, earlier first (the maximum first when they coincide).
std::pair<size_t, size_t> Extremes(const Candidates& c) {
  size_t mn = 0, mx = 0;
  tamv_types::Value vmn = ToTyped(c[0].Value), vmx = vmn;
  for (size_t i = 0; i < c.size(); ++i) {
    tamv_types::Value v = ToTyped(c[i].Value);
    if (util::Less(v, vmn)) {
      mn = i;
      vmn = v;
    }
    if (util::More(v, vmx)) {
      mx = i;
      vmx = v;
    }
  }
  return mn < mx ? std::pair{mn, mx} : std::pair{mx, mn};
}

// Whether the clamped window is too short to thin.
bool Plain(int64_t min, int64_t max, int64_t dpi) {
  return dpi == 0 || static_cast<__int128>(dpi) >= static_cast<__int128>(max) - min;
}

int64_t Upper(int64_t lo, int64_t w) {
  const __int128 hi = static_cast<__int128>(lo) + w;
  return hi > kTimeMax ? kTimeMax : static_cast<int64_t>(hi);
}

}  // namespace

Error InvalidDpi() { return Error::InvalidArgument("invalid dpi"); }

int64_t ThinWidth(int64_t min, int64_t max, int64_t dpi) {
  const __int128 w = static_cast<__int128>(4) * (static_cast<__int128>(max) - min) / dpi;
  return w > kTimeMax ? kTimeMax : static_cast<int64_t>(w);
}

std::vector<RecT> thinningCalc(const std::vector<RecT>& rows) {
  const size_t n = rows.size();
  if (n < 5) return rows;
  static const std::vector<RecT> kNone;
  auto [e, l] = Extremes(Candidates{rows, 0, kNone});
  std::vector<RecT> out;
  out.reserve(4);
  out.push_back(rows[0]);
  if (e != 0) out.push_back(rows[e]);
  if (l != n - 1 && l != e) out.push_back(rows[l]);
  out.push_back(rows[n - 1]);
  return out;
}

std::vector<RecT> thinningCalcNext(const std::vector<RecT>& chunk, const std::vector<RecT>& prev) {
  if (prev.empty()) return thinningCalc(chunk);
  Candidates c{prev, 1, chunk};
  if (c.size() == 0) return prev;
  auto [e, l] = Extremes(c);
  const size_t last = c.size() - 1;
  std::vector<RecT> out;
  out.reserve(4);
  out.push_back(prev[0]);
  out.push_back(c[e]);
  if (l != last && l != e) out.push_back(c[l]);
  if (e != last) out.push_back(c[last]);
  return out;
}

Result<RecWitchCP> GetRange(BlocksT& bl, const ReadSeriesT& s, int64_t min, int64_t max,
                            const Converter& conv, int64_t dpi, bool outer,
                            const ReadCancel& cancel) {
  ReadDeadline dl(cancel);
  RecWitchCP out;
  out.Recs = NewRecs(100);
  if (const BlockIndexT* idx = s.index.get()) {
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < min || max < d.Min) return out;
    min = std::max(min, d.Min);
    max = std::min(max, d.Max);
  }
  if (dpi < 0) return Fail(InvalidDpi());
  if (Plain(min, max, dpi)) {
    PutRecs(std::move(*out.Recs));
    return GetRangeWithCP(bl, s, min, max, conv, outer, dl.Scope());
  }
  if (!conv) return Fail(Error::Plain("cannot be used with type any"));
  const int64_t w = ThinWidth(min, max, dpi);
  RecordPointerT next_cp;
  bool yielded = false;
  for (int64_t lo = min;;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    const int64_t hi = Upper(lo, w);
    // The pointer of the whole-window read names the last row taken, which the result holds
    // already: the next interval starts after it.
    const int64_t from = yielded && !out.Recs->empty() && out.Recs->back().Time >= lo &&
                                 out.Recs->back().Time < kTimeMax
                             ? out.Recs->back().Time + 1
                             : lo;
    auto chunk = yielded ? GetRangeFromCP(bl, s, next_cp, from, hi, kChunk, toMax, conv, dl.Scope(),
                                          StartBy::kEngine)
                         : GetRangeWithCP(bl, s, lo, hi, conv, outer, dl.Scope());
    if (!chunk) return Fail(chunk.error());
    if (chunk->Recs && !chunk->Recs->empty()) {
      if (!yielded) out.StartCP = chunk->StartCP;
      yielded = true;
      std::vector<RecT> thinned = thinningCalc(*chunk->Recs);
      if (auto st = next_cp.Decode(chunk->EndCP); !st) return Fail(st.error());
      std::string end_cp = chunk->EndCP;
      bool cont = chunk->HasContinuation;
      PutRecs(std::move(*chunk->Recs));
      while (cont && thinned.back().Time < kTimeMax) {
        auto more = GetRangeFromCP(bl, s, next_cp, thinned.back().Time + 1, hi, kChunk, toMax, conv,
                                   dl.Scope(), StartBy::kEngine);
        if (!more) return Fail(more.error());
        if (!more->Recs || more->Recs->empty()) {
          end_cp = next_cp.String();
          break;
        }
        thinned = thinningCalcNext(*more->Recs, thinned);
        if (auto st = next_cp.Decode(more->EndCP); !st) return Fail(st.error());
        end_cp = more->EndCP;
        cont = more->HasContinuation;
        PutRecs(std::move(*more->Recs));
      }
      if (out.Recs->size() >= kGetRangeBudget) {
        out.HasContinuation = true;
        return out;
      }
      out.EndCP = end_cp;
      out.Recs->insert(out.Recs->end(), thinned.begin(), thinned.end());
    } else if (chunk->Recs) {
      PutRecs(std::move(*chunk->Recs));
    }
    if (hi >= max) return out;
    lo = hi;
  }
}

namespace {

// The thinned read of a window backward from p (GetRangeFromCP_DPI's, past its checks): every
// interval [min + k w, min + (k + 1) w] takes its latest kChunk rows at or before p, thinned, and
// the intervals come in ascending time, up to past `limit` rows, ending at the first interval whose
// upper end reaches max. Those rows are what a backward read of the interval alone from p gives;
// one walk backward from p over the whole window, in chunks that each go on where the one before
// ended, gathers them for every interval at once, so that the window is read once, at most as
// far as the forward read reads it. Once an interval has its rows, the walk leaves the rest of it
// unread by narrowing its window. `gaps` (a blob series with an index): a window read of a blob
// series answers "empty data" for a window that holds no record at or before p, so an interval
// without one does, and so does the rest of an interval of more than kChunk records (the read
// from past its kChunk latest), unless that rest lies past the series' newest (`newest`). The
// text of p is the result's StartCP, and its EndCP when the last interval given holds rows (or
// p names the series' empty last blob block, whose reads answer it for every window).
Result<RecWitchCP> Backward(BlocksT& bl, const ReadSeriesT& s, const RecordPointerT& p, int64_t min,
                            int64_t max, int64_t limit, const Converter& conv, int64_t w, bool gaps,
                            int64_t newest, const ReadDeadline& dl, StartBy by) {
  const __int128 span = static_cast<__int128>(max) - min;
  const int64_t lastK = static_cast<int64_t>((span + w - 1) / w) - 1;
  auto lower = [&](int64_t k) { return static_cast<int64_t>(min + static_cast<__int128>(k) * w); };
  // The intervals the walk has left, latest first, thinned; and the one it is in, latest row
  // first.
  struct Interval {
    int64_t k;
    std::vector<RecT> rows;
    bool full;  // it had kChunk rows or more
    int64_t last;
  };
  std::vector<Interval> done;
  int64_t openK = -1;
  std::vector<RecT> open;
  auto leave = [&] {
    if (openK < 0) return;
    std::reverse(open.begin(), open.end());
    Interval iv{openK, {}, open.size() == static_cast<size_t>(kChunk), open.back().Time};
    iv.rows = open.size() <= 3 ? open : thinningCalc(open);
    done.push_back(std::move(iv));
    open.clear();
  };
  auto add = [&](int64_t k, const RecT& r) {
    if (k != openK) {
      leave();
      openK = k;
    }
    if (open.size() < static_cast<size_t>(kChunk)) open.push_back(r);
  };

  RecordPointerT at = p;
  int64_t hi = Upper(lower(lastK), w);
  bool emptyAt = false;  // p names an empty blob block
  for (bool first = true;; first = false) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    auto chunk = GetRangeFromCP(bl, s, at, min, hi, kChunk, toMin, conv, dl.Scope(), by);
    by = StartBy::kEngine;
    if (!chunk) return Fail(chunk.error());
    if (!chunk->Recs || chunk->Recs->empty()) {
      emptyAt = first && chunk->Recs && !chunk->EndCP.empty();
      if (chunk->Recs) PutRecs(std::move(*chunk->Recs));
      break;
    }
    std::vector<RecT>& rows = *chunk->Recs;
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
      // A row on an interval's lower end is also the upper end of the interval before it.
      const __int128 off = static_cast<__int128>(r->Time) - min;
      int64_t k = static_cast<int64_t>(off / w);
      bool edge = off % w == 0;
      if (k > lastK) {  // the last interval's upper end
        k = lastK;
        edge = false;
      }
      add(k, *r);
      if (edge && k > 0) add(k - 1, *r);
    }
    const int64_t earliest = rows.front().Time;
    const bool more = chunk->HasContinuation;
    PutRecs(std::move(rows));
    if (!more || earliest <= min) break;
    if (auto st = at.Decode(chunk->StartCP); !st) return Fail(st.error());
    at.cp.clear();
    hi = earliest - 1;
    if (open.size() >= static_cast<size_t>(kChunk)) hi = std::min(hi, lower(openK));
  }
  leave();

  RecWitchCP out;
  out.StartCP = p.String();
  out.Recs = NewRecs(100);
  int64_t due = 0;  // the next interval
  for (auto iv = done.rbegin(); iv != done.rend(); ++iv) {
    if (gaps && (iv->k != due || (iv->full && iv->last < kTimeMax && iv->last < newest))) {
      return Fail(Error::Plain("empty data"));
    }
    out.Recs->insert(out.Recs->end(), iv->rows.begin(), iv->rows.end());
    out.EndCP = out.StartCP;
    if (iv->k == lastK) return out;
    if (static_cast<int64_t>(out.Recs->size()) > limit) {
      out.HasContinuation = true;
      return out;
    }
    due = iv->k + 1;
  }
  // The intervals from `due` on hold no rows.
  if (gaps && !emptyAt) return Fail(Error::Plain("empty data"));
  out.EndCP = emptyAt ? out.StartCP : std::string();
  return out;
}

}  // namespace

// Every chunk after the first starts at the pointer an earlier chunk ended at, which is the
// engine's own: a block it names that has left the chain is no error (StartBy::kEngine). Forward,
// a chunk starts after the last row read before it.
Result<RecWitchCP> GetRangeFromCP_DPI(BlocksT& bl, const ReadSeriesT& s, RecordPointerT p,
                                      int64_t min, int64_t max, int64_t limit, int direction,
                                      const Converter& conv, int64_t dpi, const ReadCancel& cancel,
                                      StartBy by) {
  p.cp.clear();
  std::optional<int64_t> newest;  // the index's Max
  if (const BlockIndexT* idx = s.index.get()) {
    if (limit < 1) return Fail(cust_error::DataIncorrectLimit);
    const BlockIndexData d = idx->Snapshot();
    if (d.Max < min || max < d.Min) return RecWitchCP{};
    min = std::max(min, d.Min);
    max = std::min(max, d.Max);
    newest = d.Max;
  }
  if (direction != toMax && direction != toMin) return Fail(cust_error::DataIncorrectDirection);
  ReadDeadline dl(cancel);
  if (dpi < 0) return Fail(InvalidDpi());
  auto read = [&](int64_t lo, int64_t hi) {
    return GetRangeFromCP(bl, s, p, lo, hi, kChunk, direction, conv, dl.Scope(), by);
  };
  if (Plain(min, max, dpi)) {
    return GetRangeFromCP(bl, s, p, min, max, limit, direction, conv, dl.Scope(), by);
  }
  if (!conv) return Fail(Error::Plain("cannot be used with type any"));
  const int64_t w = ThinWidth(min, max, dpi);
  if (direction == toMin) {
    const bool gaps = newest && s.known && s.cls == BlobClass;
    return Backward(bl, s, p, min, max, limit, conv, w, gaps, newest.value_or(kTimeMax), dl, by);
  }
  RecWitchCP out;
  out.StartCP = p.String();
  out.Recs = NewRecs(100);
  std::optional<int64_t> lastRead;  // forward: the time of the last row read
  for (int64_t lo = min;;) {
    if (auto st = dl.Check(); !st) return Fail(st.error());
    const int64_t hi = Upper(lo, w);
    const int64_t from = lastRead && *lastRead >= lo && *lastRead < kTimeMax ? *lastRead + 1 : lo;
    auto chunk = read(from, hi);
    by = StartBy::kEngine;
    if (!chunk) return Fail(chunk.error());
    (void)p.Decode(chunk->EndCP);  // an empty chunk keeps the pointer
    p.cp.clear();
    std::string end_cp = chunk->EndCP;
    std::vector<RecT> rows = chunk->Recs ? std::move(*chunk->Recs) : std::vector<RecT>{};
    if (!rows.empty()) lastRead = rows.back().Time;
    if (rows.size() <= 3) {
      out.Recs->insert(out.Recs->end(), rows.begin(), rows.end());
    } else {
      std::vector<RecT> thinned = thinningCalc(rows);
      bool cont = chunk->HasContinuation;
      while (cont && thinned.back().Time < kTimeMax) {
        auto more = read(thinned.back().Time + 1, hi);
        if (!more) return Fail(more.error());
        if (!more->Recs || more->Recs->empty()) {
          end_cp = p.String();
          break;
        }
        (void)p.Decode(more->EndCP);
        p.cp.clear();
        lastRead = more->Recs->back().Time;
        thinned = thinningCalcNext(*more->Recs, thinned);
        end_cp = more->EndCP;
        cont = more->HasContinuation;
        PutRecs(std::move(*more->Recs));
      }
      out.Recs->insert(out.Recs->end(), thinned.begin(), thinned.end());
    }
    PutRecs(std::move(rows));
    out.EndCP = end_cp;
    if (hi >= max) return out;
    lo = hi;
    if (static_cast<int64_t>(out.Recs->size()) > limit) {
      out.HasContinuation = true;
      return out;
    }
  }
}

// ---- the engine's thinned reads ----

Result<RecWitchCP> Velkorn::GetRangeFromCP_DPI(const ReadSeriesT& s, const RecordPointerT& p,
                                               int64_t min, int64_t max, int64_t limit,
                                               int direction, const velkorn::Converter& conv,
                                               int64_t dpi, const ReadCancel& cancel) {
  return velkorn::GetRangeFromCP_DPI(blockList, s, p, min, max, limit, direction, conv, dpi,
                                     cancel);
}

Result<RecWitchCP> Velkorn::GetRange(const ReadSeriesT& s, int64_t min, int64_t max,
                                     const velkorn::Converter& conv, int64_t dpi, bool outer,
                                     const ReadCancel& cancel) {
  return velkorn::GetRange(blockList, s, min, max, conv, dpi, outer, cancel);
}

}  // namespace korvald::velkorn
