// Velkorn::AddSeries: new series' catalogue records and their first blocks, one at a time or
// many under one hold of the base write lock.
#include <mutex>
#include <vector>

#include "Velkorn/blocks.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Status;

Status Velkorn::AddSeries(const SeriesT& s) {
  return AddSeries(std::span<const SeriesT>(&s, 1)).front();
}

std::vector<Status> Velkorn::AddSeries(std::span<const SeriesT> all) {
  std::vector<Status> out(all.size());
  std::lock_guard lk(blockList.WriteLock());
  if (IsClose()) {
    for (Status& st : out) st = cust_error::Fail(cust_error::BaseNotOpened);
    return out;
  }
  blockList.Catalog().AddAll(all, out);
  // The first blocks of the series the catalogue took, of the class it gave them.
  std::vector<BlocksT::NewSeriesT> fresh;
  std::vector<size_t> at;
  fresh.reserve(all.size());
  at.reserve(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    if (!out[k]) continue;
    fresh.push_back({all[k].Id, ClassOfType(all[k].Type)});
    at.push_back(k);
  }
  std::vector<Status> placed(fresh.size());
  blockList.AddFirstBlocks(fresh, placed);
  for (size_t i = 0; i < fresh.size(); ++i) out[at[i]] = std::move(placed[i]);
  return out;
}

}  // namespace korvald::velkorn
