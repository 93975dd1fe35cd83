// The batch paths of an open base: AddBatch (rows asked one at a time) and AddRows (rows given as
// one span, which a no-wait call may leave in part to a later call). Both store every row exactly
// as Add would, under one hold of the base write lock: a plain append goes straight into the
// series' last block (AppendFast), anything else takes Add's own road (AddLocked). Each series that
// took rows is handed to the retention worker once, after the lock is released, when its effective
// retention is by time; the decision is taken when the series takes its first row of the batch.
//
// A no-wait AddRows (a network thread's try, and TryAdd for one row) takes the base write lock and
// each last block's lock only when free at once, asks the catalogue only when its lock is free,
// and stops before the first row that needs the full road, a hand-over or a lock that is taken.
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Velkorn/append_row.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

using cust_error::Fail;
using cust_error::Status;
using tamv_types::Value;

struct Velkorn::BatchT {
  explicit BatchT(bool nw) : noWait(nw) {}
  const bool noWait;
  bool open = false;
  std::vector<LoopingEntryT> handed;  // the series retained by time, each once
  std::optional<bool> inherited;      // InheritedByTime, once asked
  // One clock reading serves a run of rows: LastUpdate is kept in whole seconds.
  static constexpr int kRowsPerClock = 1024;
  int64_t now = 0;
  int sinceClock = kRowsPerClock;
  Value bytes = tamv_types::Bytes{};  // a byte-run value for the full road
};

void Velkorn::BeginBatch(BatchT& bt) {
  bt.open = !closed_.load();
  if (bt.open && (slots_.lastStamp != blockList.LastBlocks().Stamp() ||
                  slots_.indexStamp != blockList.Index().Stamp())) {
    slots_.Clear();
    slots_.lastStamp = blockList.LastBlocks().Stamp();
    slots_.indexStamp = blockList.Index().Stamp();
  }
  ++slots_.batches;
}

void Velkorn::EndBatch(BatchT& bt) {
  // With the lock released: a full queue holds up only this caller.
  chLooping.SendAll(std::move(bt.handed));
}

AppendSlotT* Velkorn::SlotFor(int64_t id) {
  AppendSlotT* slot = slots_.Find(id);
  if (slot && slot->resolved == slots_.generation) return slot->last ? slot : nullptr;
  auto last = blockList.LastBlocks().Load(id);
  auto index = last ? blockList.Index().Load(id) : nullptr;
  if (!slot) {
    if (!index) return nullptr;  // unknown series leave no slot behind
    slot = &slots_.Add(id);
  }
  slot->resolved = slots_.generation;
  if (!index) last.reset();
  if (slot->index != index) slot->batch = 0;  // another index object: a hand-over of its own
  slot->last = std::move(last);
  slot->index = std::move(index);
  return slot->last ? slot : nullptr;
}

std::optional<bool> Velkorn::SlotRetainsByTime(BatchT& bt, AppendSlotT& slot) {
  const uint64_t stamp = blockList.Catalog().Stamp();
  if (slot.loopStamp != stamp) {
    std::optional<LoopingT> own;
    if (bt.noWait) {
      auto found = blockList.Catalog().FindLooping(slot.index->Id);
      if (!found) return std::nullopt;
      own = *found;
    } else {
      own = blockList.Catalog().LoadLooping(slot.index->Id);
    }
    slot.ownLoop = own ? own->Type : -1;
    slot.loopStamp = stamp;
  }
  return TypeRetainsByTime(slot.ownLoop, bt.inherited);
}

void Velkorn::NoteHanded(BatchT& bt, AppendSlotT* slot, std::shared_ptr<BlockIndexT>&& index) {
  if (slot && slot->index == index) {
    if (slot->batch == slots_.batches) {
      if (slot->handed != kNotHanded) ++bt.handed[slot->handed].rows;
      return;
    }
    slot->batch = slots_.batches;
    if (SlotRetainsByTime(bt, *slot).value_or(false)) {
      slot->handed = bt.handed.size();
      bt.handed.push_back(LoopingEntryT{std::move(index), 1});
    } else {
      slot->handed = kNotHanded;
    }
    return;
  }
  // A series the slots do not stand for (never so after a stored row): found by its index.
  if (!RetainsByTime(*index, bt.inherited)) return;
  for (LoopingEntryT& h : bt.handed) {
    if (h.index == index) {
      ++h.rows;
      return;
    }
  }
  bt.handed.push_back(LoopingEntryT{std::move(index), 1});
}

bool Velkorn::AppendFast(BatchT& bt, const BatchRowT& row) {
  AppendSlotT* slot = SlotFor(row.id);
  if (!slot) return false;
  RowBlockT& b = *slot->last;
  if (b.Class != SimpleClass) return false;  // fixed when the block is made
  // Converted first, as Add does; a value that does not convert is Add's to report.
  std::array<uint8_t, 8> val{};
  if (row.value) {
    if (!conv_.ValToBinaryAs(*row.value, val)) return false;
  } else {
    std::copy_n(row.bytes.data(), std::min<size_t>(8, row.bytes.size()), val.begin());
  }
  // The hand-over is decided before anything changes: a no-wait batch hands nothing over.
  const bool first = slot->batch != slots_.batches;
  bool byTime = false;
  if (first) {
    const std::optional<bool> retains = SlotRetainsByTime(bt, *slot);
    if (!retains || (*retains && bt.noWait)) return false;
    byTime = *retains;
  }
  BlockIndexT& idx = *slot->index;
  const int64_t time = row.time;
  {
    // Auto-save holds a block's lock while it writes the block.
    std::unique_lock bl(b.mx, std::defer_lock);
    if (!bt.noWait) {
      bl.lock();
    } else if (!bl.try_lock()) {
      return false;
    }
    // To be placed, loaded, written and renewed first, or a row at or before the newest: Add.
    if (!TakesAppend(b, time)) return false;
    std::lock_guard il(idx.mx);
    if (idx.Max != kEmptyMax && time <= idx.Max) return false;  // an insert
    PutLastRow(b, time, val, row.q);
    NoteRowInBlock(b, time, bt.now);
    NoteRowInIndex(idx, time, b.BlockOffset, true);
  }
  if (first) {
    slot->batch = slots_.batches;
    if (byTime) {
      slot->handed = bt.handed.size();
      bt.handed.push_back(LoopingEntryT{slot->index, 1});
    } else {
      slot->handed = kNotHanded;
    }
  } else if (slot->handed != kNotHanded) {
    ++bt.handed[slot->handed].rows;
  }
  return true;
}

bool Velkorn::StoreBatchRow(BatchT& bt, const BatchRowT& row,
                            const std::function<bool(const Status&)>& stored, bool& more) {
  if (bt.open) {
    if (bt.sinceClock == BatchT::kRowsPerClock) {
      bt.now = NowSeconds();
      bt.sinceClock = 0;
    }
    ++bt.sinceClock;
    if (AppendFast(bt, row)) {
      more = stored(Status{});
      return true;
    }
  }
  if (bt.noWait) return false;  // the full road may wait or touch the file
  const Value* value = row.value;
  if (!value) {
    std::get<tamv_types::Bytes>(bt.bytes).assign(row.bytes.begin(), row.bytes.end());
    value = &bt.bytes;
  }
  std::shared_ptr<BlockIndexT> handOver;
  auto res = AddLocked(row.id, row.time, *value, std::span<const uint8_t, 4>(row.q, 4), &handOver);
  if (bt.open && (slots_.lastStamp != blockList.LastBlocks().Stamp() ||
                  slots_.indexStamp != blockList.Index().Stamp())) {
    // The full road made or dropped a last block or an index: take the slots again.
    ++slots_.generation;
    slots_.lastStamp = blockList.LastBlocks().Stamp();
    slots_.indexStamp = blockList.Index().Stamp();
  }
  if (res && handOver) NoteHanded(bt, bt.open ? SlotFor(row.id) : nullptr, std::move(handOver));
  more = res ? stored(Status{}) : stored(Fail(res.error()));
  return true;
}

std::optional<Status> Velkorn::TryAdd(int64_t id, int64_t time, const Value& value,
                                      std::span<const uint8_t, 4> q) {
  const BatchRowT row{id, time, &value, q.data()};
  // A no-wait call never refuses a row: it stores it or leaves it.
  const std::function<bool(const Status&)> stored = [](const Status&) { return true; };
  if (AddRows(std::span(&row, 1), stored, true) != 1) return std::nullopt;
  return Status{};
}

void Velkorn::AddBatch(RowSourceT& rows) {
  BatchT bt(false);
  const std::function<bool(const Status&)> stored = [&rows](const Status& st) {
    return rows.Stored(st);
  };
  {
    std::lock_guard base(blockList.WriteLock());
    BeginBatch(bt);
    BatchRowT row;
    bool more = true;
    while (more && rows.Next(row)) StoreBatchRow(bt, row, stored, more);
  }
  EndBatch(bt);
}

size_t Velkorn::AddRows(std::span<const BatchRowT> rows,
                        const std::function<bool(const Status&)>& stored, bool noWait) {
  BatchT bt(noWait);
  size_t taken = 0;
  {
    std::unique_lock base(blockList.WriteLock(), std::defer_lock);
    if (!noWait) {
      base.lock();
    } else if (!base.try_lock()) {
      return 0;
    }
    BeginBatch(bt);
    bool more = true;
    for (size_t i = 0; i < rows.size() && more; ++i) {
      if (!StoreBatchRow(bt, rows[i], stored, more)) break;
      ++taken;
    }
  }
  EndBatch(bt);
  return taken;
}

}  // namespace korvald::velkorn
