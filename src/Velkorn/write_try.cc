// TryAdd: the append of one row that a network thread may run itself. It stores the row only
// when every lock it needs is free at once and the row goes into the series' loaded last block
// without a placement, a block write, an insert or a retention hand-over; in every other case it
// changes nothing and the caller takes the blocking road (Add).
#include <mutex>
#include <optional>

#include "Velkorn/append_row.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

std::optional<cust_error::Status> Velkorn::TryAdd(int64_t id, int64_t time,
                                                  const tamv_types::Value& value,
                                                  std::span<const uint8_t, 4> q) {
  std::unique_lock base(blockList.WriteLock(), std::try_to_lock);
  if (!base.owns_lock() || closed_.load()) return std::nullopt;
  const std::shared_ptr<RowBlockT> last = blockList.LastBlocks().Load(id);
  // Class is fixed when the block is made; everything else is read under the block's lock.
  if (!last || last->Class != SimpleClass) return std::nullopt;
  // Auto-save holds the block's lock while it writes the block.
  std::unique_lock held(last->mx, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  RowBlockT& b = *last;
  // To be placed, loaded or written first, or a row at or before the block's newest.
  if (!TakesAppend(b, time)) return std::nullopt;
  const std::shared_ptr<BlockIndexT> idx = blockList.Index().Load(id);
  if (!idx) return std::nullopt;
  {
    std::lock_guard il(idx->mx);
    if (idx->Max != kEmptyMax && time <= idx->Max) return std::nullopt;  // an insert
  }
  // A series retained by time is handed to the retention worker: Add's road. The catalogue's
  // lock is held across its file writes, so it is only asked when free.
  auto own = blockList.Catalog().FindLooping(id);
  if (!own) return std::nullopt;
  if (*own &&
      ((*own)->Type == LoopingByTime || ((*own)->Type == LoopingInherit && InheritedByTime())))
    return std::nullopt;
  // Converted before anything changes; a value that does not convert is Add's to report.
  std::array<uint8_t, 8> val{};
  if (!conv_.ValToBinaryAs(value, val)) return std::nullopt;

  // From here on exactly what Add does for an append.
  PutLastRow(b, time, val, q.data());
  NoteRowInBlock(b, time, NowSeconds());
  {
    std::lock_guard il(idx->mx);
    NoteRowInIndex(*idx, time, b.BlockOffset, true);
  }
  return cust_error::Status{};
}

}  // namespace korvald::velkorn
