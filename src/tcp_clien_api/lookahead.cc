#include "tcp_clien_api/lookahead.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/velkorn.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

namespace {

// How many requests ahead each prefetch reaches: far enough that the first has brought the table
// entries in when the second reads them, and the second the objects when their read comes.
constexpr int kEntriesAhead = 6;
constexpr int kObjectsAhead = 3;
constexpr size_t kFrame = 5;  // code and payload length

}  // namespace

bool IsSeriesRead(uint8_t code) {
  switch (code) {
    case DataGetBoundary:
    case DataGetCP:
    case DateGetRangeDirection:
    case DataMathFunc:
    case DataGetLastValue:
      return true;
    default:
      return false;
  }
}

void PrefetchAhead(std::span<const uint8_t> buffered, const BaseIdMap& dbs) {
  size_t at = 0;
  for (int k = 1; k <= kEntriesAhead; ++k) {
    if (buffered.size() - at < kFrame) return;
    const uint8_t* frame = buffered.data() + at;
    const uint32_t len = util::GetU32(frame + 1);
    if (buffered.size() - at - kFrame < len) return;
    if ((k == kEntriesAhead || k == kObjectsAhead) && len >= 16 && IsSeriesRead(frame[0])) {
      auto db = EngineOfBaseId(dbs, util::GetI64(frame + kFrame));
      if (db) (*db)->PrefetchSeries(util::GetI64(frame + kFrame + 8), k == kObjectsAhead);
    }
    at += kFrame + len;
  }
}

}  // namespace korvald::tcp_clien_api
