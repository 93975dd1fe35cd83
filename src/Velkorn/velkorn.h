// Velkorn: the engine object of one open base. It owns the base's block layer (files, caches,
// series index and catalogue), its retention worker and, when the base asks for it, its auto-save
// thread, from Open (velkorn_open.cc) to Close. It stores rows (the write path, write_path.cc) and
// hands the block layer and the catalogue to the reads.
//
// The engine's public headers, the only ones code outside the engine's own layers (the client
// APIs) includes: this one; the record types it names (rec.h, read_types.h, record_pointer.h,
// series.h, series_types.h); the base registry (bases.h, with the base record base.h and its
// status bits base_status.h); and the repair's entry points (repair.h).
//
// Files of a base (base file prefix = cleaned folder + "/" + name): the data file (".db" for "fs",
// ".p<n>" chunks for "fs_mp", none on disk for "mem_fs"), ".bmi", ".srd", ".dmi", and the open
// marker ".lock", an empty file that exists exactly while the base is open. A marker found at open
// means the base was not closed cleanly; a close whose write-back failed keeps it, so that the
// next open takes the broken-base path instead of trusting a stale ".bmi".
//
// When a row reaches the data file: a row is first stored into its series' last block in memory
// (or, for an insert before the last block, into a block through the block cache, written back by
// it or at once). A series' first block is written empty when it is placed; a last block placed
// after a full one takes its position in memory alone. The last block's rows (and such a block
// itself) reach the file at exactly three moments:
//   1. when the block is full and the next row renews it: BlocksT::Renew (through
//      GetLastBlockById for single adds and inserts, write_path.cc, and from the batch append's
//      runs, batch_append.h) writes the full block, linked to the position of the new last block
//      it takes, in one write;
//   2. by the auto-save thread, once a period, for changed last blocks older than the age
//      (auto_save.h);
//   3. at Close, through BlocksT::Close -> Flush (the block cache, then every changed last block).
// A blob series' records are written when they are stored (write_blob.cc); its last block is
// always empty. A crash before any of these loses the unwritten rows of a last block; the open
// marker then sends the next open to the repair.
//
// Threads: the retention worker (LoopingWorker) runs from open to close and ends when the
// retention queue closes; the auto-save thread (CheckOlderForSave, auto_save.h) runs while open
// and ends on its stop token. Close stops and joins both before it touches the files.
//
// Thread-safety: an engine is shared (std::shared_ptr) by the base record and by whoever holds it
// for a read or a write; every member is safe for concurrent use. Every write runs under the base
// write lock (GetBlockList().WriteLock(): held whole by the deletes and by Add, which inside a
// no-wait scope is a one-row AddRows; shared by the batch append's shared runs, batch_append.h)
// and checks the closed state under it. Close sets that state, and the block layer's
// (BlocksT::IsClosed), in one hold of the lock whole once it has stopped the workers: every write
// that takes the lock after it answers BaseNotOpened, and so does every read that finds the block
// layer closed.
// Lock order: docs/architecture.md ("Lock order"), the base write lock and a last block's lock
// among them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Velkorn/read_types.h"
#include "Velkorn/rec.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/series.h"
#include "Velkorn/task_run.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::base_fs {
class Env;
}  // namespace korvald::base_fs

namespace korvald::velkorn {

struct BaseT;
// The engine's internals, which code outside the engine never sees (their headers are the
// engine's own): the block layer and its parts, the retention queue.
class BlocksT;
class MapSeries;
struct BlockIndexT;
struct RowBlockT;
struct ChainReaderT;
class LoopingQueueT;
struct BatchContextT;

// The default size limit text of bases without their own ("size" option); set once at start-up
// before any base opens.
extern std::string SizeDB;

class Velkorn {
 public:
  Velkorn();
  ~Velkorn();
  Velkorn(const Velkorn&) = delete;
  Velkorn& operator=(const Velkorn&) = delete;

  // Stores one row: appended to the series' last block when later than every stored row,
  // otherwise put in time order into the block that covers its time (a row of the same time is
  // overwritten). The value is a typed value converted to the base's 8-byte form, or a byte run
  // taken as it is (the first 8 bytes, zero-padded). After the locks are released the series is
  // handed to the retention worker when its effective retention is by time. The result is the block
  // the row went to (callers need only the error). Errors leave the row unstored.
  // Inside a no-wait scope (Util/no_wait.h; a network thread's try) the row is stored only when
  // that needs neither a wait for a lock, nor a block placement or write, nor a retention
  // hand-over (a no-wait AddRows of the one row); otherwise nothing is changed and the answer is
  // Error::WouldWait(), and the caller runs Add again outside the scope.
  cust_error::Result<std::shared_ptr<RowBlockT>> Add(int64_t id, int64_t time,
                                                     const tamv_types::Value& value,
                                                     std::span<const uint8_t, 4> q);

  // One row of a batch: the value and the 4 quality bytes stay valid until the next row. Without
  // `value` the row's value is the byte run `bytes`, stored as Add stores a byte-run value.
  struct BatchRowT {
    int64_t id = 0;
    int64_t time = 0;
    const tamv_types::Value* value = nullptr;
    const uint8_t* q = nullptr;
    std::span<const uint8_t> bytes{};
  };
  // The rows of one AddBatch call, asked for one at a time while the base write lock is held
  // (so neither member may call back into this engine).
  class RowSourceT {
   public:
    virtual ~RowSourceT() = default;
    // Fills `row` and returns true, or returns false at the end of the batch.
    virtual bool Next(BatchRowT& row) = 0;
    // The outcome of the row Next gave last (what Add would have returned); false ends the batch.
    virtual bool Stored(const cust_error::Status& st) = 0;
  };
  // The batch append (AddBatch, AddRows) is a unit of its own, batch_append.h, whose header
  // states its locks and invariants.
  // Stores the rows of `rows` in their order, each exactly as Add would, under one hold of the
  // base write lock. Each series that took rows is handed to the retention worker once, after
  // the lock is released, and only when its effective retention is by time.
  void AddBatch(RowSourceT& rows);
  // Where the rest of a batch that a no-wait AddRows left must run.
  enum class RunWhere : uint8_t {
    kDone,  // nowhere: every row was taken, or `stored` ended the batch
    kPool,  // the next row waits for a lock or a hand-over, or writes a full block: on the
            // blocking pool, beside the other writers of the base
    kLane,  // the next row takes the write road that holds the base write lock whole (an
            // insert, a block to place, a new series, a blob, a refusal, the size limit): on
            // the base's write lane, so that such batches of one base follow each other
  };
  // The same for rows given as one span, so that a batch may be taken in parts; `stored` hears each
  // row's outcome (false ends the batch). Returns how many rows were taken (stored or refused).
  // Plain appends (a row later than its series' newest, into a placed last block, renewed in
  // place when full) are stored with the base write lock held shared, beside other such batches
  // and the reads; every other row with the lock held whole, as Add stores it.
  // Inside a no-wait scope (Util/no_wait.h; a network thread's try) every lock is taken only when
  // free at once, no file is read or written and nothing is handed to the retention worker: the
  // call stops before the first row that would need any of that, having changed nothing for it
  // (the same row in a later call outside the scope is stored as usual), and says in `rest`
  // where the rest must run.
  size_t AddRows(std::span<const BatchRowT> rows,
                 const std::function<bool(const cust_error::Status&)>& stored,
                 RunWhere* rest = nullptr);

  // Deletes the rows (blob series: the records) with timeStart <= time <= timeEnd; the result is
  // how many went. A series without rows or index gives DataRecNotFound. Blocks left empty are
  // freed (the series' last block stays as its empty last block). Nothing is rolled back: rows
  // deleted before an error stay deleted.
  cust_error::Result<int64_t> DelRows(int64_t id, int64_t timeStart, int64_t timeEnd);
  // Registers a new series in the catalogue and places its first (empty) block under the base
  // write lock, so that rows can be added at once (BaseNotOpened once the engine closed). The
  // catalogue's refusals (a taken id or name, a bad type) come back unchanged. When it returns
  // well, the series' record and its first block have been handed to the data files (".srd" and
  // the data file: written, not synced), so that they outlast a crash of the process.
  cust_error::Status AddSeries(const SeriesT& s);
  // The same for every series of `all`, in order, under one hold of the base write lock: each
  // exactly as AddSeries alone would (a second series of an id in `all` is refused as taken), the
  // records written in one write and the first blocks together. out[k] is series k's outcome.
  std::vector<cust_error::Status> AddSeries(std::span<const SeriesT> all);
  // Removes a series: every block of its chain is freed, its index dropped and its catalogue
  // record marked deleted (IncorrectSeriesNotFound when the catalogue does not know it).
  cust_error::Status DelSeries(int64_t id);
  // The base's own retention setting, consulted when a series inherits; the base open sets it
  // and whoever changes the base record's looping hands the new one here.
  void SetBaseLooping(const LoopingT& looping);

  // Writes everything still in memory, saves the series index, closes the files and removes
  // ".lock". A write-back that fails is logged and answered, with the engine closed all the same
  // and ".lock" kept, so that the next open finds the base broken as after a crash. A second call
  // does nothing and succeeds.
  cust_error::Status Close();

  // The run bodies of backup and restore tasks (task_run.h, backup.cc, restore.cc).
  void Backup(int64_t taskId, std::string folder, std::string fileName, int64_t timeForStart,
              int64_t timeForEnd, std::vector<SeriesT> series, std::shared_ptr<CommandQueue> cmd,
              std::shared_ptr<StateQueue> state, std::shared_ptr<TimeQueue> times,
              std::stop_token stop = {});
  void Restore(int64_t taskId, std::string folder, std::string fileName,
               std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
               std::stop_token stop = {});

  // The reads of one series (read_window.cc, read_point.cc, read_dpi.cc,
  // math_select/range_for_math.cc). Each is the walk of the same name in read_window.h,
  // read_point.h, read_dpi.h or math_select/range_for_math.h on this base, with its results, errors
  // and locks: none takes the base write lock but GetRange (for its whole-window chunks) and
  // GetRangeForMath (shared, for the whole walk); every other read runs beside the writer.
  // A read inside a no-wait scope (Util/no_wait.h) answers exactly what it would answer outside
  // one, or WouldWait having changed nothing, when it would wait for a lock another thread holds
  // or read the data file.
  //
  // A request looks its series up once (FindSeries) and hands the result to each read it makes;
  // a pointer read's series is the pointer's (s.id == p.Id).
  //
  // The series as a read request resolves it (read_types.h); not `known` when the catalogue does
  // not know it.
  cust_error::Result<ReadSeriesT> FindSeries(int64_t id);
  // The catalogue record of a series (none when unknown).
  cust_error::Result<std::optional<SeriesT>> SeriesFor(int64_t id);
  // The pointer of the first row at or after `time`; the form with an id looks up the series'
  // index and last block itself.
  cust_error::Result<RecordPointerT> GetCP(const ReadSeriesT& s, int64_t time);
  cust_error::Result<RecordPointerT> GetCP(int64_t id, int64_t time);
  // A client's pointer checked against the data before a read starts from it: a block start
  // inside the data, of the pointer's series and class, a row inside the block; else
  // DataIncorrectCP.
  cust_error::Status CheckPointer(const RecordPointerT& p);
  // GetRangeFromCP over the whole time range.
  cust_error::Result<RecWitchCP> GetFromCP(const ReadSeriesT& s, const RecordPointerT& p,
                                           int64_t limit, int direction,
                                           const velkorn::Converter& conv,
                                           const ReadCancel& cancel);
  cust_error::Result<RecWitchCP> GetRangeFromCP(const ReadSeriesT& s, const RecordPointerT& p,
                                                int64_t min, int64_t max, int64_t limit,
                                                int direction, const velkorn::Converter& conv,
                                                const ReadCancel& cancel);
  // The thinned window read from a pointer (dpi 0: GetRangeFromCP).
  cust_error::Result<RecWitchCP> GetRangeFromCP_DPI(const ReadSeriesT& s, const RecordPointerT& p,
                                                    int64_t min, int64_t max, int64_t limit,
                                                    int direction, const velkorn::Converter& conv,
                                                    int64_t dpi, const ReadCancel& cancel);
  // Every row of [min, max], thinned to about `dpi` rows unless dpi is 0.
  cust_error::Result<RecWitchCP> GetRange(const ReadSeriesT& s, int64_t min, int64_t max,
                                          const velkorn::Converter& conv, int64_t dpi, bool outer,
                                          const ReadCancel& cancel);
  cust_error::Result<RecT> GetValueAtTime(const ReadSeriesT& s, int64_t t,
                                          const velkorn::Converter& conv, bool toRight);
  cust_error::Result<RecT> GetLastValue(const ReadSeriesT& s, const velkorn::Converter& conv);
  // The chosen aggregates of [min, max], values decoded with this base's converter.
  cust_error::Result<math_select::MathMap> GetRangeForMath(const ReadSeriesT& s, int64_t min,
                                                           int64_t max, int64_t algorithm,
                                                           const ReadCancel& cancel);

  // A window read for replies that can send rows as they are stored: a plain read (dpi 0) of a
  // simple series (`cls`) walks the stored rows into `storedRows` (`stored` set, read_window.h's
  // Stored forms); a thinned read, a blob series, and a walk the stored form does not serve (a
  // blob chain) take the general walk (`rows`), decoded with `conv`. Errors of either walk come
  // back as they are.
  struct WindowT {
    std::optional<StoredRangeT> stored;
    RecWitchCP rows;
  };
  // From a pointer (GetRangeFromCP_DPI), and from the series' first or last block
  // (GetRangeDirection).
  cust_error::Result<WindowT> ReadWindowFromCP(const ReadSeriesT& s, const RecordPointerT& p,
                                               int64_t min, int64_t max, int64_t limit,
                                               int direction, uint8_t cls,
                                               const velkorn::Converter& conv, int64_t dpi,
                                               const ReadCancel& cancel,
                                               std::vector<uint8_t>& storedRows);
  cust_error::Result<WindowT> ReadWindowDirection(const ReadSeriesT& s, int64_t min, int64_t max,
                                                  int64_t limit, int direction, uint8_t cls,
                                                  const velkorn::Converter& conv, int64_t dpi,
                                                  const ReadCancel& cancel,
                                                  std::vector<uint8_t>& storedRows);

  // Prefetches for a read of series `id` a few requests from now (a client's pipelined per-tag
  // reads): with `objects` false the table entries its lookups read, with `objects` true (a
  // little later, once those are in) the series' catalogue record, index and last block. Changes
  // nothing and waits for no writer longer than a lookup does.
  void PrefetchSeries(int64_t id, bool objects);

  // The catalogue, for the series commands of both APIs (map_series.h says what each does):
  // every series' record, ascending by id (a copy), and the change of a series' fields in the
  // catalogue's own record, written to ".srd" at once. SeriesFor above finds one record.
  std::map<int64_t, SeriesT> SeriesAll() const;
  cust_error::Status UpdateSeries(int64_t id, int64_t type, const std::string& name,
                                  const std::string& comment, const LoopingT& looping,
                                  int64_t viewTimeMod);
  // What the series index knows of a series' rows (none when the series has no index): their
  // first and last time (while there is no row, Min is the greatest and Max the least int64),
  // their count, its blocks and its first block, as one snapshot.
  struct SeriesExtentT {
    int64_t Min = 0;
    int64_t Max = 0;
    int64_t RowCount = 0;
    int64_t Count = 0;  // blocks
    int64_t S = -1;     // the first block's position
  };
  std::optional<SeriesExtentT> SeriesExtent(int64_t id) const;

  // The block layer, the catalogue and a series' index, for the engine's own code and its tests
  // (their types are the engine's internals); command code works through the methods above.
  // The references stay valid while the engine is held; after Close the block layer answers
  // BaseNotOpened.
  BlocksT& GetBlockList() { return blockList; }
  MapSeries& Series();
  std::shared_ptr<BlockIndexT> GetVar(int64_t id) const;
  int64_t GetBlockSize() const;
  bool IsClose() const { return closed_.load(); }
  // The base file prefix.
  const std::string& Path() const { return path; }
  const tamv_types::ConvertT& Converter() const { return conv_; }

 private:
  friend cust_error::Status Open(BaseT& base);
  // What the batch append (batch_append.h) works on: the block layer, the retention hand-over and
  // the single add's road for the rows that are not plain appends (batch_append.cc).
  BatchContextT BatchContext();

  // The write path (write_path.cc). REQUIRES: the base write lock; AddInBlock takes the last
  // block's lock, the others run inside it.
  cust_error::Result<std::shared_ptr<RowBlockT>> AddInBlock(const std::shared_ptr<RowBlockT>& block,
                                                            int64_t id, int64_t timeRec,
                                                            const tamv_types::Value& value,
                                                            std::span<const uint8_t, 4> q,
                                                            std::shared_ptr<BlockIndexT>* handOver);
  cust_error::Result<int> Insert(const std::shared_ptr<RowBlockT>& last, int64_t id, int64_t time,
                                 const tamv_types::Value& value, std::span<const uint8_t, 4> q);
  cust_error::Result<int> insertInBlock(const std::shared_ptr<RowBlockT>& block, int64_t id,
                                        int64_t time, const tamv_types::Value& value,
                                        std::span<const uint8_t, 4> q);
  cust_error::Status insertBetweenBlock(const std::shared_ptr<RowBlockT>& block,
                                        const std::shared_ptr<RowBlockT>& next, int64_t id,
                                        int64_t time, const tamv_types::Value& value,
                                        std::span<const uint8_t, 4> q);
  cust_error::Status insertFirstBlock(const std::shared_ptr<RowBlockT>& first, int64_t id,
                                      int64_t time, const tamv_types::Value& value,
                                      std::span<const uint8_t, 4> q);
  // The chain of series `id` as a run split reads it (block_index.h), and the split of the run
  // an index upkeep step returned, if any. REQUIRES: index.mx is not held.
  ChainReaderT ChainOf(int64_t id);
  cust_error::Status SplitRunIfFull(BlockIndexT& index, std::optional<size_t> run);
  // The 8-byte form of a value on the insert paths.
  cust_error::Result<std::array<uint8_t, 8>> InsertValue(const tamv_types::Value& value) const;

  // The blob record path (write_blob.cc): rows of STRING, WSTRING and BANY series, one record of
  // the 4 quality bytes and the value bytes per row, in a run of consecutive blocks of the chain.
  // REQUIRES: the base write lock; AddInBlockBlob takes the last block's lock, the others run
  // inside it. `last` is the series' live last block (always empty: it receives the next record).
  // A record later than every stored one is appended before the last block; any other goes to
  // insertBlockBlob. The index is handed over for retention through `handOver`.
  cust_error::Result<std::shared_ptr<RowBlockT>> AddInBlockBlob(
      const std::shared_ptr<RowBlockT>& last, int64_t id, int64_t time,
      const tamv_types::Value& value, std::span<const uint8_t, 4> q,
      std::shared_ptr<BlockIndexT>* handOver);
  // Finds the place of a record not later than the newest one: over the record of the same time
  // (updateBlobChain), between two records or before the first (insertBlobChain).
  cust_error::Status insertBlockBlob(int64_t id, int64_t time, const tamv_types::Value& value,
                                     std::span<const uint8_t, 4> q);
  // Writes a new payload over the record whose first block is at `first`, freeing the blocks it
  // no longer needs or linking new ones after it.
  cust_error::Status updateBlobChain(int64_t first, int64_t id, int64_t time,
                                     const tamv_types::Value& value, std::span<const uint8_t, 4> q);
  // Writes a new record between the block `before` (-1: the record becomes the first) and the
  // block `after`.
  cust_error::Status insertBlobChain(int64_t before, int64_t after, int64_t id, int64_t time,
                                     const tamv_types::Value& value, std::span<const uint8_t, 4> q);

  // The delete path and retention (delete_path.cc, retention.cc). REQUIRES: the base write lock
  // and, for DelRowInBlock, the series' last block held through LastBlockLock.
  // Deletes the first row of `time` from a simple block; a block left empty is freed unless it
  // is the series' last block. The block's Min/Max, and the index Min/Max when the oldest or
  // newest row goes, are narrowed to the rows left. Does not count RowCount (DelRows does).
  cust_error::Status DelRowInBlock(RowBlockT& block, int64_t time, BlockIndexT& index);
  // The retention worker and its step: drops at most one oldest block of a series whose rows
  // span more than its effective life time (series, else base, else configuration).
  // An entry that stands for several appended rows repeats the step up to that many times
  // while it drops a block, as that many single hand-overs would.
  void LoopingWorker();
  // True when a block was dropped.
  cust_error::Result<bool> validLooping(BlockIndexT& index);
  // Whether the series of `index` has an effective retention by time (only those are handed to
  // the retention worker). `inherited` holds InheritedByTime once asked, for the next series.
  bool RetainsByTime(const BlockIndexT& index, std::optional<bool>& inherited) const;
  // The same for a series whose own looping type is `own` (-1: no catalogue record).
  bool TypeRetainsByTime(int own, std::optional<bool>& inherited) const;
  // Whether a series that inherits its retention has one by time (base, else configuration).
  bool InheritedByTime() const;
  // One row of Add or AddBatch. REQUIRES: the base write lock.
  cust_error::Result<std::shared_ptr<RowBlockT>> AddLocked(int64_t id, int64_t time,
                                                           const tamv_types::Value& value,
                                                           std::span<const uint8_t, 4> q,
                                                           std::shared_ptr<BlockIndexT>* handOver);
  // The effective retention setting of a series' looping.
  LoopingT EffectiveLooping(const LoopingT& series) const;
  // A leaf: held only to copy or set the base's setting (the configuration's is read after it).
  mutable std::mutex looping_mx_;
  LoopingT baseLooping_;  // guarded by looping_mx_

  // Stops the background threads (the auto-save thread first, then the retention worker).
  void StopWorkers();

  std::string path;  // the base file prefix
  // The internals are owned here and named through references, made once by the constructor.
  std::unique_ptr<BlocksT> blocks_;
  std::unique_ptr<LoopingQueueT> retention_;
  BlocksT& blockList;
  tamv_types::ConvertT conv_;
  LoopingQueueT& chLooping;
  std::jthread autoSave_;
  std::jthread looping_;
  std::atomic<bool> closed_{false};  // set under blockList.WriteLock()
  std::mutex close_mx_;              // serialises Close
  base_fs::Env* env_ = nullptr;      // file layer of the side and backup files (tests)
};

}  // namespace korvald::velkorn
