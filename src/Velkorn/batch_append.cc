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
#include "Velkorn/id_table.h"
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
  std::vector<LoopingEntryT> handed;  // the series retained by time, each once
  // Every series the run has decided the hand-over of: its place in `handed`, or kNotHanded.
  IdTableT<void> met;
  std::optional<bool> inherited;    // InheritedByTime, once asked
  RunWhere stop = RunWhere::kDone;  // where the row AppendFast refused must run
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
// How many rows ahead a shared run prefetches a row's map entries, and then its series' last
// block and index.
constexpr size_t kPrefetchEntry = 12;
constexpr size_t kPrefetchSeries = 4;
// The place in a run's hand-over list of a series whose rows need no hand-over.
constexpr uint32_t kNotHanded = ~uint32_t{0};

}  // namespace

void BatchAppendT::BeginBatch(BatchT& bt) { bt.open = !db_.closed.load(); }

void BatchAppendT::EndBatch(BatchT& bt) {
  // With the lock released: a full queue holds up only this caller.
  db_.retention.SendAll(std::move(bt.handed));
}

bool BatchAppendT::MayHandOver(BatchT& bt) {
  // With no retention by time inherited and none of any series' own, there is nothing to ask.
  if (!bt.inherited) bt.inherited = db_.inheritedByTime();
  return *bt.inherited || db_.blocks.Catalog().AnyOwnByTime();
}

std::optional<uint32_t> BatchAppendT::Decided(BatchT& bt, int64_t id) {
  if (!MayHandOver(bt)) return kNotHanded;
  const auto* e = bt.met.Find(id);
  if (!e) return std::nullopt;
  return e->slot;
}

std::optional<bool> BatchAppendT::RetainsByTime(BatchT& bt, int64_t id) {
  auto own = db_.blocks.Catalog().LoadLooping(id);
  if (!own) return std::nullopt;  // a no-wait run, the catalogue's lock taken
  return db_.typeRetainsByTime(*own ? (*own)->Type : -1, bt.inherited);
}

void BatchAppendT::NoteHanded(BatchT& bt, int64_t id, std::shared_ptr<BlockIndexT> index) {
  if (!index) {
    bt.met.Set(id, kNotHanded, nullptr);
    return;
  }
  bt.met.Set(id, static_cast<uint32_t>(bt.handed.size()), nullptr);
  bt.handed.push_back(LoopingEntryT{std::move(index), 1});
}

bool BatchAppendT::CountHanded(BatchT& bt, uint32_t at, const BlockIndexT* index) {
  if (at == kNotHanded) return true;
  // Another index object than the one handed (the full road made the series a new one in this
  // run): a hand-over of its own.
  if (bt.handed[at].index.get() != index) return false;
  ++bt.handed[at].rows;
  return true;
}

bool BatchAppendT::AppendFast(BatchT& bt, const BatchRowT& row) {
  auto refuse = [&bt](RunWhere why) {
    bt.stop = why;
    return false;
  };
  // Under the base write lock the maps change only when it is held whole: by this run alone.
  RowBlockT* last = db_.blocks.LastBlocks().PeekHeld(row.id);
  BlockIndexT* index = last ? db_.blocks.Index().PeekHeld(row.id) : nullptr;
  if (!index) return refuse(RunWhere::kLane);  // no last block or no index yet
  RowBlockT& b = *last;
  if (b.Class != SimpleClass) return refuse(RunWhere::kLane);  // fixed when the block is made
  // Converted first, as Add does; a value that does not convert is Add's to report.
  std::array<uint8_t, 8> val{};
  if (row.value) {
    if (!db_.conv.ValToBinaryAs(*row.value, val)) return refuse(RunWhere::kLane);
  } else {
    std::copy_n(row.bytes.data(), std::min<size_t>(8, row.bytes.size()), val.begin());
  }
  // The hand-over is decided at the series' first row of the run, before anything changes: a
  // no-wait batch hands nothing over.
  const std::optional<uint32_t> decided = Decided(bt, row.id);
  bool byTime = false;
  if (!decided) {
    const std::optional<bool> retains = RetainsByTime(bt, row.id);
    if (!retains || (*retains && bt.noWait)) return refuse(RunWhere::kPool);
    byTime = *retains;
  }
  BlockIndexT& idx = *index;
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
  }
  if (decided ? !CountHanded(bt, *decided, index) : byTime) {
    NoteHanded(bt, row.id, db_.blocks.Index().LoadHeld(row.id));
  } else if (!decided) {
    NoteHanded(bt, row.id, nullptr);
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
  if (res && handOver) {
    // The full road decides as Add does, for a series the run has not met yet.
    const std::optional<uint32_t> at = Decided(bt, row.id);
    if (at ? !CountHanded(bt, *at, handOver.get()) : db_.retainsByTime(*handOver, bt.inherited)) {
      NoteHanded(bt, row.id, std::move(handOver));
    } else if (!at) {
      NoteHanded(bt, row.id, nullptr);
    }
  }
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
    BeginBatch(bt);
    if (!bt.open) {
      stop = RunWhere::kLane;  // closed: the whole road refuses every row
      return 0;
    }
    // The rows of a batch mostly go to series whose blocks and indexes lie far apart in memory:
    // each row's are fetched while the rows before it are stored.
    const BlockT& lastBlocks = db_.blocks.LastBlocks();
    const MapIndexBlockT& indexes = db_.blocks.Index();
    auto entries = [&](int64_t id) {
      lastBlocks.PrefetchEntryHeld(id);
      indexes.PrefetchEntryHeld(id);
    };
    auto series = [&](int64_t id) {
      lastBlocks.PrefetchObjectHeld(id);
      indexes.PrefetchObjectHeld(id);
    };
    const size_t n = rows.size();
    for (size_t i = 0; i < std::min(n, kPrefetchEntry); ++i) entries(rows[i].id);
    for (size_t i = 0; i < std::min(n, kPrefetchSeries); ++i) series(rows[i].id);
    for (size_t i = 0; i < n; ++i) {
      const BatchRowT& row = rows[i];
      if (i + kPrefetchEntry < n) entries(rows[i + kPrefetchEntry].id);
      if (i + kPrefetchSeries < n) series(rows[i + kPrefetchSeries].id);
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
    BeginBatch(bt);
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
    BeginBatch(bt);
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
