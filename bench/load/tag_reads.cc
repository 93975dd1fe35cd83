#include "load/tag_reads.h"

#include <string>

#include "Velkorn/Util/big_endian.h"
#include "load/protocol.h"
#include "load/workers.h"

namespace korvald::load {
namespace {

using cust_error::Error;
using cust_error::Fail;

Status Wrong(int64_t id, const std::string& what) {
  return Fail(Error::Plain("series " + std::to_string(id) + ": " + what));
}

// Runs one exchange per connection over its share of the series; `build` adds the request of
// one series, `check` judges the reply to the k-th request of the share.
template <typename Build, typename Check>
Status OverEvery(Conns& conns, int64_t series, Sending how, ReplyKind kind, const Build& build,
                 const Check& check) {
  const int n = static_cast<int>(conns.size());
  return RunWorkers(n, [&](int wk) -> Status {
    std::vector<int64_t> ids = SeriesOf(series, n, wk);
    RequestList list;
    for (int64_t id : ids) build(list, id);
    return Exchange(*conns[static_cast<size_t>(wk)], list, kind, how,
                    [&](size_t k, Bytes& reply) { return check(ids[k], reply); });
  });
}

struct Reading {
  int64_t id;
  int64_t next = 0;     // index of the next row due
  std::string pointer;  // where the previous reply ended; empty before the first
};

// One connection's share of the range read: a round of requests, one per series still being
// read, then the next round for the series whose reply said more rows follow.
Status ReadShare(Conn& c, std::vector<Reading> pending, int64_t limit, const Expected& expect,
                 Sending how) {
  const int64_t rows = expect.rows();
  const int64_t first = RowTimeMs(0);
  const int64_t last = RowTimeMs(rows - 1);
  while (!pending.empty()) {
    RequestList list;
    for (const Reading& r : pending) {
      FieldWriter w;
      if (r.pointer.empty()) {
        w.Int(kBaseId).Int(r.id).Byte(kToMax).Int(limit).Int(first).Int(last).Int16(0);
        list.Add(kGetRangeDirection, w.bytes());
      } else {
        // The end pointer names the last row returned: go on from the time after it.
        w.Int(kBaseId).Text(r.pointer).Byte(kToMax).Int(limit).Int(RowTimeMs(r.next));
        w.Int(last).Int16(0);
        list.Add(kGetRangeFromCP, w.bytes());
      }
    }
    std::vector<Reading> more;
    auto st = Exchange(c, list, ReplyKind::kData, how, [&](size_t k, Bytes& reply) -> Status {
      Reading r = pending[k];
      FieldReader f(reply);
      std::string start_cp;
      uint8_t has_more = 0;
      int64_t n = 0;
      if (!f.Text(&start_cp) || !f.Text(&r.pointer) || !f.Byte(&has_more) || !f.Int(&n) || n < 0 ||
          f.left() != static_cast<size_t>(n) * kRowReplySize)
        return Wrong(r.id, "malformed range reply");
      if (n > rows - r.next) return Wrong(r.id, "more rows than it holds");
      const uint8_t* p = f.at();
      for (int64_t i = r.next; i < r.next + n; ++i, p += kRowReplySize) {
        if (util::GetI64(p) != RowTimeMs(i))
          return Wrong(r.id, "row time " + std::to_string(util::GetI64(p)) + " where " +
                                 std::to_string(RowTimeMs(i)) + " was due");
        if (util::GetF64(p + 8) != expect.Value(r.id, i) || util::GetU32(p + 16) != 0)
          return Wrong(r.id, "row " + std::to_string(i) + " does not hold its value");
      }
      r.next += n;
      if (has_more && n > 0) {
        if (r.pointer.empty()) return Wrong(r.id, "more rows follow but no end pointer");
        more.push_back(std::move(r));
      } else if (r.next != rows) {
        return Wrong(r.id, std::to_string(r.next) + " rows of " + std::to_string(rows));
      }
      return {};
    });
    if (!st) return st;
    pending = std::move(more);
  }
  return {};
}

}  // namespace

Status ReadEveryRow(Conns& conns, int64_t series, int64_t limit, const Expected& expect,
                    Sending how) {
  const int n = static_cast<int>(conns.size());
  return RunWorkers(n, [&](int wk) -> Status {
    std::vector<Reading> share;
    for (int64_t id : SeriesOf(series, n, wk)) share.push_back(Reading{id, 0, {}});
    return ReadShare(*conns[static_cast<size_t>(wk)], std::move(share), limit, expect, how);
  });
}

Status MaxOfEvery(Conns& conns, int64_t series, const Expected& expect, Sending how) {
  const int64_t first = RowTimeMs(0);
  const int64_t last = RowTimeMs(expect.rows() - 1);
  auto build = [&](RequestList& list, int64_t id) {
    FieldWriter w;
    w.Int(kBaseId).Int(id).Int(first).Int(last).Int(kMaxA);
    list.Add(kDataMathFunc, w.bytes());
  };
  // The reply of a max-only request is a map holding "max" alone, a float.
  auto check = [&](int64_t id, Bytes& reply) -> Status {
    FieldReader f(reply);
    int64_t entries = 0;
    std::string key;
    int64_t tag = 0;
    if (!f.Int(&entries) || entries != 1 || !f.Text(&key) || key != "max" || !f.Int(&tag) ||
        tag != 2 || f.left() != 8)
      return Wrong(id, "aggregate reply without a float \"max\" alone");
    if (util::GetF64(f.at()) != expect.Max(id))
      return Wrong(id, "max " + std::to_string(util::GetF64(f.at())) + " where " +
                           std::to_string(expect.Max(id)) + " is right");
    return {};
  };
  return OverEvery(conns, series, how, ReplyKind::kData, build, check);
}

Status LastOfEvery(Conns& conns, int64_t series, const Expected& expect, Sending how) {
  const int64_t i = expect.rows() - 1;
  auto build = [&](RequestList& list, int64_t id) {
    FieldWriter w;
    w.Int(kBaseId).Int(id);
    list.Add(kDataGetLastValue, w.bytes());
  };
  auto check = [&](int64_t id, Bytes& reply) -> Status {
    if (reply.size() != kRowReplySize) return Wrong(id, "malformed last-value reply");
    if (util::GetI64(reply.data()) != RowTimeMs(i) ||
        util::GetF64(reply.data() + 8) != expect.Value(id, i))
      return Wrong(id, "last row is not the last row written");
    return {};
  };
  return OverEvery(conns, series, how, ReplyKind::kData, build, check);
}

}  // namespace korvald::load
