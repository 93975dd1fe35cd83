#include "tcp_clien_api/lookahead.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/velkorn.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

namespace {

// How many requests ahead each prefetch reaches: far enough that the first has brought the table
// entries in when the second reads them, and the second the objects when their read comes.
constexpr int kEntriesAhead = 6;
constexpr int kObjectsAhead = 3;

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
  for (int k = 1; k <= kEntriesAhead; ++k) {
    const std::optional<WholeFrame> f = FrameIn(buffered);
    if (!f) return;
    if ((k == kEntriesAhead || k == kObjectsAhead) && f->payload.size() >= 16 &&
        IsSeriesRead(f->code)) {
      auto db = EngineOfBaseId(dbs, util::GetI64(f->payload.data()));
      if (db) (*db)->PrefetchSeries(util::GetI64(f->payload.data() + 8), k == kObjectsAhead);
    }
    buffered = buffered.subspan(f->Size());
  }
}

}  // namespace korvald::tcp_clien_api
