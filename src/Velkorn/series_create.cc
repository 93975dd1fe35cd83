// Velkorn::AddSeries: a new series' catalogue record and its first block.
#include <mutex>

#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

cust_error::Status Velkorn::AddSeries(const SeriesT& s) {
  if (auto st = Series().Add(s); !st) return st;
  std::lock_guard lk(blockList.WriteLock());
  if (IsClose()) return cust_error::Fail(cust_error::BaseNotOpened);
  if (auto first = blockList.AddNewBlockIndex(s.Id, true); !first) {
    return cust_error::Fail(first.error());
  }
  return {};
}

}  // namespace korvald::velkorn
