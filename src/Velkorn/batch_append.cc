#include "Velkorn/batch_append.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/append_row.h"
#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

using cust_error::Fail;
using cust_error::Status;
using tamv_types::Value;

struct BatchAppendT::BatchT {
  explicit BatchT(bool sh) : shared(sh) {}
  const bool noWait = util::NoWait();  // the thread's scope, read once per run
  const bool shared;                   // the base write lock is held shared: plain appends alone
  bool open = false;
  AppendSlotsT* slots = nullptr;      // the run's stripe
  std::vector<LoopingEntryT> handed;  // the series retained by time, each once
  std::optional<bool> inherited;      // InheritedByTime, once asked
  RunWhere stop = RunWhere::kDone;    // where the row AppendFast refused must run
  // One clock reading serves a run of rows: LastUpdate is kept in whole seconds.
  static constexpr int kRowsPerClock = 1024;
  int64_t now = 0;
  int sinceClock = kRowsPerClock;
  Value bytes = tamv_types::Bytes{};  // a byte-run value for the full road

  void Tick() {
    if (sinceClock == kRowsPerClock) {
      now = NowSeconds();
      sinceClock = 0;
    }
    ++sinceClock;
  }
};

namespace {

// A whole run goes back to the shared lock after this many plain appends in a row.
constexpr int kPlainRowsToShare = 64;
// How many rows ahead a shared run prefetches a row's table entry, slot, and series.
constexpr size_t kPrefetchEntry = 12;
constexpr size_t kPrefetchSlot = 8;
constexpr size_t kPrefetchSeries = 4;

}  // namespace

std::unique_lock<std::mutex> BatchAppendT::BeginBatch(BatchT& bt) {
  std::unique_lock<std::mutex> stripe = db_.stripes.Take(bt.slots);
  if (!stripe.owns_lock()) return stripe;
  AppendSlotsT& slots = *bt.slots;
  bt.open = !db_.closed.load();
  if (bt.open && (slots.lastStamp != db_.blocks.LastBlocks().Stamp() ||
                  slots.indexStamp != db_.blocks.Index().Stamp())) {
    slots.Clear();
    slots.lastStamp = db_.blocks.LastBlocks().Stamp();
    slots.indexStamp = db_.blocks.Index().Stamp();
  }
  ++slots.batches;
  return stripe;
}

void BatchAppendT::EndBatch(BatchT& bt) {
  // With the lock released: a full queue holds up only this caller.
  db_.retention.SendAll(std::move(bt.handed));
}

AppendSlotT* BatchAppendT::SlotFor(BatchT& bt, int64_t id) {
  AppendSlotsT& slots = *bt.slots;
  AppendSlotT* slot = slots.Find(id);
  if (slot && slot->resolved == slots.generation) return slot->last ? slot : nullptr;
  // Under the base write lock the maps change only when it is held whole: by this run alone.
  RowBlockT* last = db_.blocks.LastBlocks().PeekHeld(id);
  BlockIndexT* index = last ? db_.blocks.Index().PeekHeld(id) : nullptr;
  if (!slot) {
    if (!index) return nullptr;  // unknown series leave no slot behind
    // A stripe mostly serves a share of the base's series: room for all of them at once.
    slot = &slots.Add(id, db_.blocks.Index().Size());
  }
  slot->resolved = slots.generation;
  if (!index) last = nullptr;
  if (slot->index != index) slot->batch = 0;  // another index object: a hand-over of its own
  slot->last = last;
  slot->index = index;
  return slot->last ? slot : nullptr;
}

std::optional<bool> BatchAppendT::SlotRetainsByTime(BatchT& bt, AppendSlotT& slot) {
  // With no retention by time inherited and none of any series' own, there is nothing to ask.
  if (!bt.inherited) bt.inherited = db_.inheritedByTime();
  if (!*bt.inherited && !db_.blocks.Catalog().AnyOwnByTime()) return false;
  const uint64_t stamp = db_.blocks.Catalog().Stamp();
  if (slot.loopStamp != stamp) {
    auto own = db_.blocks.Catalog().LoadLooping(slot.index->Id);
    if (!own) return std::nullopt;  // a no-wait run, the catalogue's lock taken
    slot.ownLoop = *own ? (*own)->Type : -1;
    slot.loopStamp = stamp;
  }
  return db_.typeRetainsByTime(slot.ownLoop, bt.inherited);
}

void BatchAppendT::NoteHanded(BatchT& bt, AppendSlotT* slot, std::shared_ptr<BlockIndexT>&& index) {
  if (slot && slot->index == index.get()) {
    if (slot->batch == bt.slots->batches) {
      if (slot->handed != kNotHanded) ++bt.handed[slot->handed].rows;
      return;
    }
    slot->batch = bt.slots->batches;
    if (SlotRetainsByTime(bt, *slot).value_or(false)) {
      slot->handed = static_cast<uint32_t>(bt.handed.size());
      bt.handed.push_back(LoopingEntryT{std::move(index), 1});
    } else {
      slot->handed = kNotHanded;
    }
    return;
  }
  // A series the slots do not stand for (never so after a stored row): found by its index.
  if (!db_.retainsByTime(*index, bt.inherited)) return;
  for (LoopingEntryT& h : bt.handed) {
    if (h.index == index) {
      ++h.rows;
      return;
    }
  }
  bt.handed.push_back(LoopingEntryT{std::move(index), 1});
}

bool BatchAppendT::AppendFast(BatchT& bt, const BatchRowT& row) {
  auto refuse = [&bt](RunWhere why) {
    bt.stop = why;
    return false;
  };
  AppendSlotT* slot = SlotFor(bt, row.id);
  if (!slot) return refuse(RunWhere::kLane);
  RowBlockT& b = *slot->last;
  if (b.Class != SimpleClass) return refuse(RunWhere::kLane);  // fixed when the block is made
  // Converted first, as Add does; a value that does not convert is Add's to report.
  std::array<uint8_t, 8> val{};
  if (row.value) {
    if (!db_.conv.ValToBinaryAs(*row.value, val)) return refuse(RunWhere::kLane);
  } else {
    std::copy_n(row.bytes.data(), std::min<size_t>(8, row.bytes.size()), val.begin());
  }
  // The hand-over is decided before anything changes: a no-wait batch hands nothing over.
  const bool first = slot->batch != bt.slots->batches;
  bool byTime = false;
  if (first) {
    const std::optional<bool> retains = SlotRetainsByTime(bt, *slot);
    if (!retains || (*retains && bt.noWait)) return refuse(RunWhere::kPool);
    byTime = *retains;
  }
  BlockIndexT& idx = *slot->index;
  const int64_t time = row.time;
  {
    // Auto-save holds a block's lock while it writes the block; under the shared base write lock
    // so does another writer of the series.
    BlocksT::LastBlockLock held(b);
    if (!held.owns()) return refuse(RunWhere::kPool);
    // To be placed or loaded first, or a row at or before the newest: Add.
    if (b.BlockOffset == kNoBlock || !b.IsFull || (b.Offset > 0 && time <= b.Max))
      return refuse(RunWhere::kLane);
    std::unique_lock il(idx.mx);
    if (idx.Max != kEmptyMax && time <= idx.Max) return refuse(RunWhere::kLane);  // an insert
    if (b.Offset >= db_.blocks.GetBlockDataSize()) {  // a last block's Size
      // Full: written and renewed in place first. A failure (the size limit under the shared
      // lock, a write error) leaves the block as it was, for the whole road to try and report.
      if (bt.noWait) return refuse(RunWhere::kPool);
      il.unlock();
      if (!db_.blocks.Renew(b, row.id, true, !bt.shared)) return refuse(RunWhere::kLane);
      il.lock();
    }
    PutLastRow(b, time, val, row.q);
    NoteRowInBlock(b, time, bt.now);
    NoteRowInIndex(idx, time, b.BlockOffset, true);
    slot->nextRowHint = b.Rows.data() + b.Offset;
  }
  if (first) {
    slot->batch = bt.slots->batches;
    if (byTime) {
      slot->handed = static_cast<uint32_t>(bt.handed.size());
      bt.handed.push_back(LoopingEntryT{db_.blocks.Index().LoadHeld(row.id), 1});
    } else {
      slot->handed = kNotHanded;
    }
  } else if (slot->handed != kNotHanded) {
    ++bt.handed[slot->handed].rows;
  }
  return true;
}

bool BatchAppendT::StoreBatchRow(BatchT& bt, const BatchRowT& row,
                                 const std::function<bool(const Status&)>& stored, bool& more) {
  if (bt.open) {
    bt.Tick();
    if (AppendFast(bt, row)) {
      more = stored(Status{});
      return true;
    }
  }
  const Value* value = row.value;
  if (!value) {
    std::get<tamv_types::Bytes>(bt.bytes).assign(row.bytes.begin(), row.bytes.end());
    value = &bt.bytes;
  }
  std::shared_ptr<BlockIndexT> handOver;
  auto res =
      db_.addLocked(row.id, row.time, *value, std::span<const uint8_t, 4>(row.q, 4), &handOver);
  AppendSlotsT& slots = *bt.slots;
  if (bt.open && (slots.lastStamp != db_.blocks.LastBlocks().Stamp() ||
                  slots.indexStamp != db_.blocks.Index().Stamp())) {
    // The full road made or dropped a last block or an index: take the slots again.
    ++slots.generation;
    slots.lastStamp = db_.blocks.LastBlocks().Stamp();
    slots.indexStamp = db_.blocks.Index().Stamp();
  }
  if (res && handOver) NoteHanded(bt, bt.open ? SlotFor(bt, row.id) : nullptr, std::move(handOver));
  more = res ? stored(Status{}) : stored(Fail(res.error()));
  return false;
}

size_t BatchAppendT::SharedRun(std::span<const BatchRowT> rows,
                               const std::function<bool(const Status&)>& stored, bool& more,
                               RunWhere& stop) {
  BatchT bt(true);
  size_t taken = 0;
  {
    auto base = util::LockSharedOrTry(db_.blocks.WriteLock());
    if (!base) {
      stop = RunWhere::kPool;
      return 0;
    }
    std::unique_lock<std::mutex> stripe = BeginBatch(bt);
    if (!stripe.owns_lock()) {
      stop = RunWhere::kPool;
      return 0;
    }
    if (!bt.open) {
      stop = RunWhere::kLane;  // closed: the whole road refuses every row
      return 0;
    }
    // The rows of a batch mostly go to series whose blocks and indexes lie far apart in memory:
    // each row's are fetched while the rows before it are stored.
    const AppendSlotsT& slots = *bt.slots;
    const size_t n = rows.size();
    for (size_t i = 0; i < std::min<size_t>(n, kPrefetchSeries); ++i) {
      slots.PrefetchEntry(rows[i].id);
    }
    for (size_t i = 0; i < n; ++i) {
      const BatchRowT& row = rows[i];
      if (i + kPrefetchEntry < n) slots.PrefetchEntry(rows[i + kPrefetchEntry].id);
      if (i + kPrefetchSlot < n) slots.PrefetchSlot(rows[i + kPrefetchSlot].id);
      if (i + kPrefetchSeries < n) slots.PrefetchSeries(rows[i + kPrefetchSeries].id);
      bt.Tick();
      if (!AppendFast(bt, row)) {
        stop = bt.stop;
        break;
      }
      ++taken;
      more = stored(Status{});
      if (!more) break;
    }
  }
  EndBatch(bt);
  return taken;
}

size_t BatchAppendT::WholeRun(std::span<const BatchRowT> rows,
                              const std::function<bool(const Status&)>& stored, bool& more) {
  BatchT bt(false);
  size_t taken = 0;
  {
    std::lock_guard base(db_.blocks.WriteLock());
    std::unique_lock<std::mutex> stripe = BeginBatch(bt);
    int plain = 0;
    for (const BatchRowT& row : rows) {
      plain = StoreBatchRow(bt, row, stored, more) ? plain + 1 : 0;
      ++taken;
      if (!more || plain == kPlainRowsToShare) break;
    }
  }
  EndBatch(bt);
  return taken;
}

void BatchAppendT::AddBatch(RowSourceT& rows) {
  BatchT bt(false);
  const std::function<bool(const Status&)> stored = [&rows](const Status& st) {
    return rows.Stored(st);
  };
  {
    std::lock_guard base(db_.blocks.WriteLock());
    std::unique_lock<std::mutex> stripe = BeginBatch(bt);
    BatchRowT row;
    bool more = true;
    while (more && rows.Next(row)) StoreBatchRow(bt, row, stored, more);
  }
  EndBatch(bt);
}

size_t BatchAppendT::AddRows(std::span<const BatchRowT> rows,
                             const std::function<bool(const Status&)>& stored, RunWhere* rest) {
  const bool noWait = util::NoWait();
  size_t taken = 0;
  bool more = true;
  RunWhere why = RunWhere::kDone;
  while (taken < rows.size() && more) {
    taken += SharedRun(rows.subspan(taken), stored, more, why);
    if (taken == rows.size() || !more || noWait) break;
    taken += WholeRun(rows.subspan(taken), stored, more);
  }
  if (rest) *rest = taken == rows.size() || !more ? RunWhere::kDone : why;
  return taken;
}

// The engine's entry points.
BatchContextT Velkorn::BatchContext() {
  return BatchContextT{
      blockList,
      slots_,
      chLooping,
      conv_,
      closed_,
      [this](int64_t id, int64_t time, const Value& value, std::span<const uint8_t, 4> q,
             std::shared_ptr<BlockIndexT>* handOver) {
        return AddLocked(id, time, value, q, handOver);
      },
      [this] { return InheritedByTime(); },
      [this](int own, std::optional<bool>& inherited) { return TypeRetainsByTime(own, inherited); },
      [this](const BlockIndexT& index, std::optional<bool>& inherited) {
        return RetainsByTime(index, inherited);
      }};
}

void Velkorn::AddBatch(RowSourceT& rows) { BatchAppendT(BatchContext()).AddBatch(rows); }

size_t Velkorn::AddRows(std::span<const BatchRowT> rows,
                        const std::function<bool(const Status&)>& stored, RunWhere* rest) {
  return BatchAppendT(BatchContext()).AddRows(rows, stored, rest);
}

}  // namespace korvald::velkorn
