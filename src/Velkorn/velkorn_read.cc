// The engine's reads: each forwards to its walk over this base's block layer; the window reads
// also choose between the stored-row walk and the general one.
#include <optional>
#include <utility>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/blocks.h"
#include "Velkorn/math_select/range_for_math.h"
#include "Velkorn/read_dpi.h"
#include "Velkorn/read_range.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

using cust_error::Fail;
using cust_error::Result;

void Velkorn::PrefetchSeries(int64_t id, bool objects) {
  if (closed_.load() || !blockList.HasIndex() || !blockList.HasCatalog()) return;
  BlocksT& layer = blockList;
  if (!objects) {
    layer.Catalog().PrefetchEntry(id);
    layer.Index().PrefetchEntry(id);
    layer.LastBlocks().PrefetchEntry(id);
    return;
  }
  layer.Catalog().PrefetchRecord(id);
  layer.Index().PrefetchObject(id);
  layer.LastBlocks().PrefetchObject(id);
}

Result<std::optional<SeriesT>> Velkorn::SeriesFor(int64_t id) {
  return blockList.Catalog().Load(id);
}

Result<RecordPointerT> Velkorn::GetCP(int64_t id, int64_t time) {
  return velkorn::GetCP(blockList, id, time);
}

cust_error::Status Velkorn::CheckPointer(const RecordPointerT& p) {
  return blockList.CheckPointer(p);
}

Result<RecWitchCP> Velkorn::GetFromCP(const RecordPointerT& p, int64_t limit, int direction,
                                      const velkorn::Converter& conv, const ReadCancel& cancel) {
  return velkorn::GetFromCP(blockList, p, limit, direction, conv, cancel);
}

Result<RecWitchCP> Velkorn::GetRangeFromCP(const RecordPointerT& p, int64_t min, int64_t max,
                                           int64_t limit, int direction,
                                           const velkorn::Converter& conv,
                                           const ReadCancel& cancel) {
  return velkorn::GetRangeFromCP(blockList, p, min, max, limit, direction, conv, cancel);
}

Result<RecWitchCP> Velkorn::GetRangeFromCP_DPI(const RecordPointerT& p, int64_t min, int64_t max,
                                               int64_t limit, int direction,
                                               const velkorn::Converter& conv, int64_t dpi,
                                               const ReadCancel& cancel) {
  return velkorn::GetRangeFromCP_DPI(blockList, p, min, max, limit, direction, conv, dpi, cancel);
}

Result<RecWitchCP> Velkorn::GetRange(int64_t id, int64_t min, int64_t max,
                                     const velkorn::Converter& conv, int64_t dpi, bool outer,
                                     const ReadCancel& cancel) {
  return velkorn::GetRange(blockList, id, min, max, conv, dpi, outer, cancel);
}

Result<RecT> Velkorn::GetValueAtTime(int64_t id, int64_t t, const velkorn::Converter& conv,
                                     bool toRight) {
  return velkorn::GetValueAtTime(blockList, id, t, conv, toRight);
}

Result<RecT> Velkorn::GetLastValue(int64_t id, const velkorn::Converter& conv) {
  return velkorn::GetLastValue(blockList, id, conv);
}

Result<math_select::MathMap> Velkorn::GetRangeForMath(int64_t id, int64_t min, int64_t max,
                                                      int64_t algorithm, const ReadCancel& cancel) {
  return math_select::GetRangeForMath(blockList, conv_, id, min, max, algorithm, cancel);
}

namespace {

// The window of a stored walk, or nullopt when the walk left the read to the general form.
std::optional<Result<Velkorn::WindowT>> StoredWindow(Result<StoredRangeT>&& res) {
  if (!res) return Result<Velkorn::WindowT>(Fail(res.error()));
  if (!res->served) return std::nullopt;
  Velkorn::WindowT w;
  w.stored = std::move(*res);
  return Result<Velkorn::WindowT>(std::move(w));
}

Result<Velkorn::WindowT> GeneralWindow(Result<RecWitchCP>&& res) {
  if (!res) return Fail(res.error());
  Velkorn::WindowT w;
  w.rows = std::move(*res);
  return w;
}

}  // namespace

Result<Velkorn::WindowT> Velkorn::ReadWindowFromCP(const RecordPointerT& p, int64_t min,
                                                   int64_t max, int64_t limit, int direction,
                                                   uint8_t cls, const velkorn::Converter& conv,
                                                   int64_t dpi, const ReadCancel& cancel,
                                                   std::vector<uint8_t>& storedRows) {
  if (dpi == 0 && cls == SimpleClass) {
    auto w = StoredWindow(
        GetRangeFromCPStored(blockList, p, min, max, limit, direction, cancel, storedRows));
    if (w) return std::move(*w);
  }
  return GeneralWindow(
      velkorn::GetRangeFromCP_DPI(blockList, p, min, max, limit, direction, conv, dpi, cancel));
}

Result<Velkorn::WindowT> Velkorn::ReadWindowDirection(int64_t id, int64_t min, int64_t max,
                                                      int64_t limit, int direction, uint8_t cls,
                                                      const velkorn::Converter& conv, int64_t dpi,
                                                      const ReadCancel& cancel,
                                                      std::vector<uint8_t>& storedRows) {
  if (dpi == 0 && cls == SimpleClass) {
    auto w = StoredWindow(
        GetRangeDirectionStored(blockList, id, min, max, limit, direction, cancel, storedRows));
    if (w) return std::move(*w);
  }
  return GeneralWindow(
      velkorn::GetRangeDirection(blockList, id, min, max, limit, direction, conv, dpi, cancel));
}

}  // namespace korvald::velkorn
