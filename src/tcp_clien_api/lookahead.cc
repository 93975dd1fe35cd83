/*
 * Walks the requests framed in the reader's buffered bytes and, for the series reads lying exactly
 * kObjectsAhead and kEntriesAhead requests on, has the engine of the base each one names prefetch
 * that series; the bytes are parsed, never consumed.
 */
#include "tcp_clien_api/lookahead.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/velkorn.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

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

PrefetchesT LookAhead(std::span<const uint8_t> buffered) {
  PrefetchesT out;
  for (int k = 1; k <= kEntriesAhead; ++k) {
    const std::optional<WholeFrame> f = FrameIn(buffered);
    if (!f) break;
    // Sixteen bytes hold the two ids read below; a shorter payload or another code is passed over,
    // and the walk goes on.
    if ((k == kEntriesAhead || k == kObjectsAhead) && f->payload.size() >= 16 &&
        IsSeriesRead(f->code)) {
      out.at[out.n++] = PrefetchT{util::GetI64(f->payload.data()),
                                  util::GetI64(f->payload.data() + 8), k == kObjectsAhead};
    }
    // An incomplete frame stops the walk at the FrameIn check.
    buffered = buffered.subspan(f->Size());
  }
  return out;
}

void PrefetchAhead(std::span<const uint8_t> buffered, const BaseIdMap& dbs) {
  const PrefetchesT p = LookAhead(buffered);
  for (size_t k = 0; k < p.n; ++k) {
    // A base id the connection does not hold gives no engine, so its prefetch is skipped.
    if (auto db = EngineOfBaseId(dbs, p.at[k].baseId)) {
      (*db)->PrefetchSeries(p.at[k].id, p.at[k].objects);
    }
  }
}

}  // namespace korvald::tcp_clien_api
