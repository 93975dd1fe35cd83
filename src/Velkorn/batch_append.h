// BatchAppendT: the batch append of one open base, behind Velkorn::AddBatch (rows asked one at a
// time, under one hold of the base write lock held whole) and Velkorn::AddRows (rows given as one
// span, taken in runs, which a no-wait call may leave in part to a later call). An object lives
// for one call and keeps nothing between calls.
//
// Contract: every row is stored exactly as Velkorn::Add would store it, in the order given, and
// its outcome told to `stored` (false ends the batch). A plain append (a row later than its
// series' newest, into a placed last block, a full one renewed in place first) goes straight into
// the last block (AppendFast); anything else takes Add's own road (Velkorn::AddLocked). Each
// series that took rows in a run and whose effective retention is by time is handed to the
// retention worker once, after the locks are let go (EndBatch), with the run's row count for it;
// whether it is, is decided when the series takes its first row of the run. Inside a no-wait
// scope (Util/no_wait.h) AddRows takes every lock by its try form, reads and writes no file and
// hands nothing over: it stops before the first row that would need any of that, having changed
// nothing for it, and says where the rest must run (Velkorn::RunWhere: kPool for a wait, a
// hand-over or a full block to write; kLane for a row that needs the whole lock).
//
// Runs: AddRows alternates a shared run (SharedRun: the base write lock held shared, plain appends
// alone, beside other batches of the base and the reads) and a whole run (WholeRun: the lock held
// whole, every row), which goes back to the shared lock after 64 plain appends in a row.
//
// Locks, in the order of docs/architecture.md ("Lock order"): the base write lock (shared or
// whole) -> a last block's lock -> its series index's lock -> the block layer's inner locks (the
// catalogue's, for a series' own retention; the placement lock, for a renewal). Each row finds
// its series' last block and index in the maps without their locks (PeekHeld, LoadHeld), which
// the base write lock makes safe: the maps change only under it held whole. Nothing is held
// across the hand-over to the retention worker.
//
// Invariants:
//   - A shared run changes only what a plain append changes: the rows, min, max and change time
//     of a last block, the newest row and count of its series index, and a full block renewed in
//     place (its write, the new position, the block bounds' entry of the block just written). It
//     never adds or drops a map entry, so the objects a row finds stay the maps' for the whole
//     run. Two writers of one series meet at its last block's lock. A series without a last block
//     or an index, a block to place or load, a row at or before the newest (an insert), a series
//     not of the simple class, a value that does not convert (Add reports it), a renewal refused
//     under the shared lock (the size limit, a write error) or a closed engine sends the row to
//     the whole lock (kLane); inside a no-wait scope a lock or the catalogue's lock that is
//     taken, a hand-over or a renewal sends it to the pool (kPool).
//   - A run's hand-over list holds each series once per index object, with the rows it took.
//
// Debug checks (test builds, Util/debug_check.h): the maps' lookups without a lock hold the base
// write lock and the maps change only under it held whole (slot_map.h); a shared hold is let go on
// the thread that took it (base_lock.h); inside a no-wait scope the waiting forms of the last
// block's lock, a block's write and placement and the retention hand-over stop the test
// (KORVALD_CHECK_MAY_WAIT in blocks.cc and looping_queue.cc).
//
// Thread-safety: any thread; one object per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Velkorn/blocks.h"
#include "Velkorn/looping_queue.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// What the batch append may use of its engine, and nothing else of it (Velkorn::BatchContext):
// the block layer, the retention queue, the converter and the closed flag,
// the single add's road (REQUIRES: the base write lock) and the engine's answers to whether a
// series' rows go to the retention worker (velkorn.h: RetainsByTime and its kin).
struct BatchContextT {
  BlocksT& blocks;
  LoopingQueueT& retention;
  const tamv_types::ConvertT& conv;
  const std::atomic<bool>& closed;
  std::function<cust_error::Result<std::shared_ptr<RowBlockT>>(
      int64_t id, int64_t time, const tamv_types::Value& value, std::span<const uint8_t, 4> q,
      std::shared_ptr<BlockIndexT>* handOver)>
      addLocked;
  std::function<bool()> inheritedByTime;
  std::function<bool(int own, std::optional<bool>& inherited)> typeRetainsByTime;
  std::function<bool(const BlockIndexT& index, std::optional<bool>& inherited)> retainsByTime;
};

class BatchAppendT {
 public:
  using BatchRowT = Velkorn::BatchRowT;
  using RowSourceT = Velkorn::RowSourceT;
  using RunWhere = Velkorn::RunWhere;
  using Stored = std::function<bool(const cust_error::Status&)>;

  explicit BatchAppendT(BatchContextT db) : db_(std::move(db)) {}

  // Velkorn::AddBatch and Velkorn::AddRows (velkorn.h).
  void AddBatch(RowSourceT& rows);
  size_t AddRows(std::span<const BatchRowT> rows, const Stored& stored, RunWhere* rest);

 private:
  // What one run of a batch keeps while it holds the base write lock (shared: plain appends
  // alone; whole: every row).
  struct BatchT;
  // Under the base write lock, before a run's first row.
  void BeginBatch(BatchT& bt);
  // With the lock released: the hand-overs of the series that took rows.
  void EndBatch(BatchT& bt);
  // The plain appends of `rows` from the first on, with the base write lock held shared, up to
  // the first row that needs more (`stop` says where it must run); how many were taken.
  size_t SharedRun(std::span<const BatchRowT> rows, const Stored& stored, bool& more,
                   RunWhere& stop);
  // Rows of `rows` from the first on with the lock held whole, until `stored` says stop or a run
  // of rows could have gone under the shared lock; how many were taken.
  size_t WholeRun(std::span<const BatchRowT> rows, const Stored& stored, bool& more);
  // One row of a batch under the whole lock, its outcome told to `stored` (`more` takes its
  // answer); true when it was a plain append.
  bool StoreBatchRow(BatchT& bt, const BatchRowT& row, const Stored& stored, bool& more);
  // One row stored straight into the series' last block when it is a plain append that needs no
  // placement and no conversion error (a full block is renewed first, unless bt.noWait; with
  // bt.noWait also no lock that is taken and no retention hand-over); false, having changed
  // nothing and set bt.stop, otherwise. REQUIRES: the base write lock (shared when bt.shared),
  // the engine open.
  bool AppendFast(BatchT& bt, const BatchRowT& row);
  // Whether any series of the base may be retained by time (its own setting or the inherited
  // one), so that the run must decide its hand-overs.
  bool MayHandOver(BatchT& bt);
  // Where series `id` stands in the run's hand-overs once decided: its place in bt.handed, or
  // kNotHanded (also for every series while nothing may be retained by time); none before its
  // first row of the run.
  std::optional<uint32_t> Decided(BatchT& bt, int64_t id);
  // Whether the rows of series `id` go to the retention worker; none when bt.noWait and the
  // catalogue's lock is taken.
  std::optional<bool> RetainsByTime(BatchT& bt, int64_t id);
  // Decides series `id` for the run: handed over with `index` (null: not handed).
  void NoteHanded(BatchT& bt, int64_t id, std::shared_ptr<BlockIndexT> index);
  // Counts one more row of a series decided at `at`; false when it was handed over with another
  // index object than `index`, whose hand-over is the caller's to note.
  bool CountHanded(BatchT& bt, uint32_t at, const BlockIndexT* index);

  BatchContextT db_;
};

}  // namespace korvald::velkorn
