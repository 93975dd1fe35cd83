// TryAdd: the append of one row that a network thread may run itself. It stores the row only
// when every lock it needs is free at once and the row goes into the series' loaded last block
// without a placement, a block write, an insert or a retention hand-over; in every other case it
// changes nothing and the caller takes the blocking road (Add).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<cust_error::Status> Velkorn::TryAdd(int64_t id, int64_t time,
                                                  const tamv_types::Value& value,
                                                  std::span<const uint8_t, 4> q) {
  std::unique_lock base(blockList.blockDBMutex, std::try_to_lock);
  if (!base.owns_lock() || closed_.load()) return std::nullopt;
  const std::shared_ptr<RowBlockT> last = blockList.block.Load(id);
  // Class is fixed when the block is made; everything else is read under the block's lock.
  if (!last || last->Class != SimpleClass) return std::nullopt;
  // Auto-save holds the block's lock while it writes the block.
  std::unique_lock held(last->mx, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  RowBlockT& b = *last;
  if (b.BlockOffset == kNoBlock || !b.IsFull || b.Offset >= b.Size ||
      static_cast<size_t>(b.Offset) >= b.Rows.size()) {
    return std::nullopt;  // to be placed, loaded or written first
  }
  if (b.Offset != 0 && time <= b.Max) return std::nullopt;
  const std::shared_ptr<BlockIndexT> idx = blockList.mapIndexBlock->Load(id);
  if (!idx) return std::nullopt;
  {
    std::lock_guard il(idx->mx);
    if (idx->Max != kEmptyMax && time <= idx->Max) return std::nullopt;  // an insert
  }
  std::optional<bool> inherited;
  if (RetainsByTime(*idx, inherited)) return std::nullopt;
  // Converted before anything changes; a value that does not convert is Add's to report.
  std::array<uint8_t, 8> val{};
  if (!conv_.ValToBinaryAs(value, val)) return std::nullopt;

  // From here on exactly what Add does for an append.
  RowT& r = b.Rows[static_cast<size_t>(b.Offset)];
  r.Time = time;
  r.Val = val;
  std::copy(q.begin(), q.end(), r.Q.begin());
  ++b.Offset;
  b.NeedUpdate = true;
  b.LastUpdate = NowSeconds();
  b.Min = std::min(b.Min, time);
  b.Max = std::max(b.Max, time);
  {
    std::lock_guard il(idx->mx);
    ++idx->RowCount;
    idx->Min = std::min(idx->Min, time);
    idx->Max = std::max(idx->Max, time);
    if (!idx->subIndex.empty()) {
      auto& s = idx->subIndex.back();
      s.Min = std::min(s.Min, time);
      s.Max = std::max(s.Max, time);
      s.E = b.BlockOffset;
    }
  }
  return cust_error::Status{};
}

}  // namespace korvald::velkorn
