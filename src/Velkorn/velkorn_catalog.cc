// Velkorn's catalogue face: the series records and what the series index knows of a series, for
// the client APIs, which see neither the catalogue nor the index themselves.
#include <map>
#include <optional>

#include "Velkorn/blocks.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

MapSeries& Velkorn::Series() { return blockList.Catalog(); }

std::shared_ptr<BlockIndexT> Velkorn::GetVar(int64_t id) const {
  return blockList.Index().Load(id);
}

int64_t Velkorn::GetBlockSize() const { return blockList.GetBlockSize(); }

std::map<int64_t, SeriesT> Velkorn::SeriesAll() const { return blockList.Catalog().GetAll(); }

cust_error::Status Velkorn::UpdateSeries(int64_t id, int64_t type, const std::string& name,
                                         const std::string& comment, const LoopingT& looping,
                                         int64_t viewTimeMod) {
  return blockList.Catalog().Update(id, type, name, comment, looping, viewTimeMod);
}

std::optional<Velkorn::SeriesExtentT> Velkorn::SeriesExtent(int64_t id) const {
  auto index = blockList.Index().Load(id);
  if (!index) return std::nullopt;
  const BlockIndexData d = index->Snapshot();
  return SeriesExtentT{d.Min, d.Max, d.RowCount, d.Count, d.S};
}

}  // namespace korvald::velkorn
