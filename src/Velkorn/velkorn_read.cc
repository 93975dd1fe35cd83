// The engine's face for reads beside the reads themselves (read_window.cc, read_point.cc,
// read_dpi.cc, math_select/range_for_math.cc): the series lookup a read request starts with, the
// check of a client's pointer and the prefetch of the lookahead.
#include <optional>
#include <utility>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/blocks.h"
#include "Velkorn/math_select/range_for_math.h"
#include "Velkorn/read_common.h"
#include "Velkorn/read_dpi.h"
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

Result<ReadSeriesT> Velkorn::FindSeries(int64_t id) { return ReadSeriesOf(blockList, id); }

cust_error::Status Velkorn::CheckPointer(const RecordPointerT& p) {
  return blockList.CheckPointer(p);
}

}  // namespace korvald::velkorn
