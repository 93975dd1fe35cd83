// BlocksT: the block layer of one open base: placing new blocks (free-block list, recycling the
// oldest block at the size limit, or the end of the data file), reading block headers and bodies
// through the block cache, writing and linking blocks, keeping the series index in step with
// placed blocks, the last-block map, and loading a base's files at open.
// The data-file layout is block_format.h and docs/storage-format.md; the other files are
// map_index_block.h (".bmi"), map_series.h (".srd") and delete_block.h (".dmi").
//
// Which blocks exist, and how they move:
//   - a series' last block lives in memory (last-block map); it is placed when made (AddBlock:
//     a series' first block is written at once, a later one is linked from its predecessor) or
//     renewed (Renew, from GetLastBlockById and from the batch append's runs: the full block is
//     written whole, linked to its successor by that one write). A renewed block's position is
//     taken in memory alone (Unwritten) until it is written whole when full, by auto-save, or at
//     close (Flush): the file holds nothing of it meanwhile (past the file's end, a hole, or the
//     old freed block at a reused position), and nothing on disk but its predecessor links to it;
//   - the data size (DataSize) is kept in memory from Open on: the file's size, or beyond it the
//     end of the positions handed out;
//   - every other block of a chain is read through the block cache and written back by it, or at
//     once by the caller;
//   - a freed block keeps its place with Delete = 1 and waits in the free-block list, which hands
//     blocks out oldest first before the file grows; at the size limit the oldest block of a
//     series leaves its chain and is reused at once (for a blob series its whole oldest record:
//     the first block is reused, the other chunks go to the free-block list).
// Offsets are checked before use: a data block offset is a multiple of BlockSize, at least
// BlockSize (block 0 is the info block, never written as a data block) and, for reads of outside
// positions, inside the data. Lengths and counts read from a header are checked against the block
// before a body is read (BaseBlockDataCorrupt), and chain walks stop after the file's block count.
//
// Thread-safety: the operations that place, write or link blocks or change a series index
// (GetLastBlockById, AddNewBlockIndex, NextBlockForWrite, AddBlock, InsertBlock, WriteBlock,
// MarkChanged, WriteNow, FreeBlockAt, Flush) REQUIRE the base write lock `blockDBMutex`, held
// whole. Two run beside each other under the lock held shared (the plain appends of the batch
// path, batch_append.h): Renew, and NextBlockForWrite without recycling, whose hand-out of
// positions a lock of its own serialises; neither changes which blocks or indexes the last-block
// map and the index map hold (those maps change only under the whole lock). A writer
// locks a series' last block through LastBlockLock, so that the layer knows which last block the
// caller holds and never locks it twice. Reads (GetBlockInfoByOffset with Access::kReader,
// GetBlockData, GetPointerBlock) run beside the writer: they get a copy of a last block taken under
// its lock, and cached blocks whose fields they read under each block's mx. Lock order: as
// docs/architecture.md ("Lock order") writes it once; the block bounds' lock is taken alone. Every
// call that changes a stored block drops its bounds (block_bounds.h) before it returns. Inside a
// no-wait scope (Util/no_wait.h) the reads take their locks with try forms, hand out copies of
// cached blocks instead of pinning them, never read the file, and answer WouldWait where they would
// wait or read. After Close, reads and placements fail with BaseNotOpened and touch neither the
// closed files nor the emptied caches.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "Velkorn/base_lock.h"
#include "Velkorn/block_bounds.h"
#include "Velkorn/block_cache.h"
#include "Velkorn/block_check.h"
#include "Velkorn/block_index.h"
#include "Velkorn/delete_block.h"
#include "Velkorn/first_block_cache.h"
#include "Velkorn/last_block_map.h"
#include "Velkorn/map_index_block.h"
#include "Velkorn/map_series.h"
#include "Velkorn/row_block.h"
#include "Velkorn/series_arena.h"
#include "base_fs/fs.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

struct RecordPointerT;

// What the base open hands the block layer (values of the base record and the configuration).
struct BlocksOptions {
  std::string fs_type = "fs_mp";
  std::string path;             // the base's folder
  std::string name;             // the base's name
  int64_t size_limit = 0;       // the base's size limit in bytes
  int64_t chunk_size = 0;       // "fs_mp" chunk size; 0: the stored layout's
  int64_t read_cache_size = 0;  // block cache slots (CacheSizeFor)
  bool auto_add_series = false;
  base_fs::Env* env = nullptr;  // side files; nullptr: the operating system
  // The byte order of stored typed values (the converter's), for the block bounds the writer
  // fills; a read in another order never uses them.
  tamv_types::ByteOrder conv_order = tamv_types::ByteOrder::kBigEndian;
};

// The description of the data file that base_fs::OpenFile opens for `opts`, whose blocks are
// `blockSize` bytes.
base_fs::BaseInterface DataFileInterface(const BlocksOptions& opts, int64_t blockSize);

// Who asks for a block: the writer (holding the base write lock) gets a series' live last block,
// a reader a copy of it.
enum class Access { kWriter, kReader };

// A block by offset: a last block (or a reader's copy of it), or a cached block with its pin.
struct BlockRef {
  std::shared_ptr<RowBlockT> block;
  CacheT::Ref lease;  // empty for last blocks and copies
  RowBlockT* operator->() const { return block.get(); }
  RowBlockT& operator*() const { return *block; }
  void Release() { lease.Release(); }
};

class BlocksT {
 public:
  BlocksT() = default;
  BlocksT(const BlocksT&) = delete;
  BlocksT& operator=(const BlocksT&) = delete;

  // Locks a series' last block for the write path and tells the layer it is held.
  class LastBlockLock {
   public:
    LastBlockLock(BlocksT& layer, std::shared_ptr<RowBlockT> block);
    // The same for a block the caller keeps alive; inside a no-wait scope (Util/no_wait.h) the
    // lock is only tried, and held (and told) only when owns().
    explicit LastBlockLock(RowBlockT& block);
    ~LastBlockLock();
    LastBlockLock(const LastBlockLock&) = delete;
    LastBlockLock& operator=(const LastBlockLock&) = delete;
    bool owns() const { return owns_; }

   private:
    std::shared_ptr<RowBlockT> keep_;
    RowBlockT* block_;
    const RowBlockT* saved_;
    bool owns_ = true;
  };

  void SetBlockSize(int64_t rows);
  cust_error::Status Open(const std::string& prefix, const BlocksOptions& opts);
  // Writes back the block cache, then the changed last blocks, saves and closes the series index,
  // closes the catalogue, the data file and the free-block list. Every step runs; the first error
  // is returned (the base close then keeps the open marker, so the next open repairs).
  cust_error::Status Close();

  cust_error::Result<std::shared_ptr<RowBlockT>> GetLastBlockById(int64_t id, bool updateIndex);
  // Renews a full, placed last block b of series `id` in place: the next position is taken, b is
  // written whole linked to it, and b becomes the empty last block at that position (counted in
  // the series index when `updateIndex`). An error leaves b as it was (its rows in memory, the
  // position given back); without `mayRecycle` the size limit answers WouldWait so. REQUIRES: b.mx
  // held through LastBlockLock, and the base write lock, exclusive or (without `mayRecycle`)
  // shared.
  cust_error::Status Renew(RowBlockT& b, int64_t id, bool updateIndex, bool mayRecycle);
  cust_error::Result<std::shared_ptr<RowBlockT>> AddNewBlockIndex(int64_t id, bool updateIndex);
  // Places a last block that has no position yet (a placement that failed earlier). A row may be
  // stored only into a placed block: the write path calls this under the block's lock first.
  cust_error::Status EnsurePlaced(RowBlockT& block, int64_t id, bool updateIndex);

  cust_error::Result<BlockRef> GetBlockInfoByOffset(int64_t offset, int64_t id, Access access);
  cust_error::Result<BlockRef> readBlockInfoByOffset(int64_t offset);
  // The header of block `offset` of series `id` as the writer sees it: the live last block's
  // fields (under its lock unless the writer holds it), else a cached copy's, else the file's.
  // REQUIRES: the base write lock.
  cust_error::Result<BlockHeader> ReadHeader(int64_t offset, int64_t id);
  // Loads a block's body (under the block's mx). The live last block is already loaded; a copy
  // or a stale cached copy at the last block's position takes the last block's rows.
  cust_error::Status GetBlockData(RowBlockT& block);
  // The block a client's record pointer names, after checking the pointer against the data
  // (position, row, and a header of the pointer's series and class, not freed); else
  // DataIncorrectCP.
  cust_error::Result<BlockRef> GetPointerBlock(const RecordPointerT& p);
  // The same checks, without taking the block (no copy of a last block).
  cust_error::Status CheckPointer(const RecordPointerT& p);

  // A position for a new block of series `id`: a freed block, else the end of the data. At the
  // size limit it recycles the oldest block (blob: record) of a series, never one whose first
  // block is `keep`: a writer that is about to link blocks to a series' oldest record protects it
  // so. Without `mayRecycle` (a writer holding the base write lock shared) it answers WouldWait
  // where it would recycle, having changed nothing.
  cust_error::Result<int64_t> NextBlockForWrite(int64_t id, int64_t keep = kNoBlock,
                                                bool mayRecycle = true);
  cust_error::Status AddBlock(RowBlockT& block, int64_t id, bool updateIndex);
  cust_error::Status InsertBlock(RowBlockT& block, int64_t id);
  // Writes a block whole (header and body) at its position; it is then no longer Unwritten.
  cust_error::Status UpdateBlock(RowBlockT& block);
  cust_error::Status WriteBlock(RowBlockT& block);
  // Sets PreviewBlock (field kPreviewField) or NextBlock (kNextField) of the block at `offset` of
  // series `id`: on disk first, then in the series' last block or in a cached copy (marked dirty
  // while pinned); a copy that cannot take it (of the last block's position, or being loaded) is
  // dropped. REQUIRES: the base write lock.
  cust_error::Status SetLink(int64_t offset, int64_t id, int64_t field, int64_t value);
  // Marks a changed block: the live last block gets NeedUpdate, a block the cache holds becomes
  // dirty, any other copy is written at once (its header alone when its body is not loaded) and
  // whatever the cache holds at its position is dropped. A writer keeps a block pinned until it is
  // marked: an unpinned one may be evicted, and its change then no longer reaches the cache.
  cust_error::Status MarkChanged(RowBlockT& block);
  // Writes a changed block at once, header and body (REQUIRES: the body loaded), and leaves it
  // clean wherever it is held: the live last block, the cache's copy, or a block written around
  // the cache (whatever the cache holds at its position is dropped). For changes whose order on
  // disk matters, which a write-back at eviction would not keep.
  cust_error::Status WriteNow(RowBlockT& block);
  // Frees a block: Delete byte set on disk, cached copy dropped, position into the free list.
  cust_error::Status FreeBlockAt(int64_t offset);
  cust_error::Status Flush();

  // The delete path and retention (blocks_delete.cc). REQUIRES: the base write lock, and the
  // series' last block held through LastBlockLock, so that these calls change it under its lock.
  // Removes one block (simple series) or one blob record (the blocks of the record) from its
  // chain, keeping the series index in step; `recCount` is the rows the block still holds (a
  // blob record counts one whatever is passed). Unless `force`: the only block or record of a
  // series, and the chain's last block, are refused. The result is the block after the removed
  // one, -1 for none.
  cust_error::Result<int64_t> DelSelectBlock(RowBlockT& b, BlockIndexT& index, int64_t recCount,
                                             bool force);
  // Drops the oldest block (simple) or record (blob) of a series; `first` must be its first block.
  cust_error::Status DelLastBlock(RowBlockT& first, BlockIndexT& index);
  // Reads the block at `offset` and removes it with DelSelectBlock (not forced).
  cust_error::Status DelBlock(int64_t offset, int64_t id);
  // Frees a block: Delete set and links cleared in memory (NeedUpdate cleared, so neither
  // auto-save nor a write-back writes it again), the Delete byte on disk, the cached copy dropped
  // and the position handed to the free-block list.
  cust_error::Status MarkAsDelBlock(RowBlockT& b);

  // One read of the whole block at `offset` (header and body: the first BlockSize bytes of `buf`)
  // from the data file, past the block cache and the last blocks, for walks that read each block
  // once. False when the read cannot be made (no data file, an offset that is not a data block
  // start, a short file): the caller then takes GetBlockInfoByOffset, which gives the layer's
  // own error. The bytes are not checked.
  bool ReadWholeBlock(int64_t offset, std::span<uint8_t> buf);

  // Whether the rows of the simple block at `offset`, as read from the file with header `h`,
  // pass the row checks (block_check.h); a block that passed once since the open is not checked
  // again.
  bool RowsSound(int64_t offset, const BlockHeader& h, std::span<const uint8_t> rows);

  // The data size (the file's, or the end of the last position handed out), and the check of a
  // data block position that comes from outside (a pointer, a header, an index): a multiple of
  // BlockSize, at least BlockSize, inside the data.
  cust_error::Result<int64_t> DataSize();
  cust_error::Status CheckReadOffset(int64_t offset);

  // The layer of a repair scan (repair.cc): `rows` rows a block, the size limit and auto-add of
  // `opts`, an empty series index bound to the prefix's ".bmi" (its stored content dropped), a
  // free-block list that is not opened and the data file opened; nothing else is loaded.
  cust_error::Status OpenForScan(const std::string& prefix, const BlocksOptions& opts,
                                 int64_t rows);
  // Empties the series index and closes the data file of OpenForScan.
  cust_error::Status CloseScan();

  // The parts of the layer, for the engine's write, read, delete and repair paths. The base write
  // lock is shared by the two consistent reads; the sizes are fixed at Open; the objects live
  // from Open to the layer's end (Close closes them, it does not drop them).
  BaseLockT& WriteLock() { return blockDBMutex; }
  // Called once the open base is shared: from then on both maps change only under the base write
  // lock held whole and are looked at without their locks only under it held (checked in the
  // debug builds, slot_map.h). REQUIRES: Open succeeded.
  void GuardMaps() {
    block.GuardWith(&blockDBMutex);
    mapIndexBlock->GuardWith(&blockDBMutex);
  }
  int64_t GetBlockDataSize() const { return BlockDataSize; }
  int64_t GetBlockSize() const { return BlockSize; }
  bool GetAutoAddSeries() const { return AutoAddSeries; }
  // Whether a write of an unknown series adds it. REQUIRES: the base write lock, or no writer.
  void SetAutoAddSeries(bool on) { AutoAddSeries = on; }
  int64_t GetSizeLimit() const { return size; }
  BlockT& LastBlocks() { return block; }
  DeleteBlockT& FreeList() { return *DeleteBlocks; }
  // Whether the series index and the catalogue exist (from Open, or OpenForScan for the index).
  bool HasIndex() const { return mapIndexBlock != nullptr; }
  bool HasCatalog() const { return mapSeries != nullptr; }
  MapIndexBlockT& Index() { return *mapIndexBlock; }
  const MapIndexBlockT& Index() const { return *mapIndexBlock; }
  MapSeries& Catalog() { return *mapSeries; }
  const MapSeries& Catalog() const { return *mapSeries; }
  CacheT& Cache() { return *CacheBlock; }
  FirstBlockCacheT& FirstBlocks() { return cacheFirstBlock; }
  BlockBoundsT& Bounds() { return bounds; }
  // The data file; null before Open and after a close that dropped it.
  const std::shared_ptr<base_fs::FS>& DataFile() const { return dbFS; }
  bool IsClosed() const { return isClose.load(); }

 private:
  BaseLockT blockDBMutex{BaseLockT::WaitCheck::kNotInNoWait};  // the base write lock

  // Fixed at Open (AutoAddSeries: see SetAutoAddSeries).
  int64_t BlockDataSize = kDefaultDataSize;
  int64_t BlockSize = BlockSizeFor(kDefaultDataSize);
  bool AutoAddSeries = false;
  int64_t size = 0;

  BlockT block;
  std::unique_ptr<DeleteBlockT> DeleteBlocks;
  std::unique_ptr<MapIndexBlockT> mapIndexBlock;
  std::unique_ptr<MapSeries> mapSeries;
  std::shared_ptr<CacheT> CacheBlock;
  FirstBlockCacheT cacheFirstBlock;
  BlockBoundsT bounds;     // emptied at Open and Close
  CheckedBlocksT checked;  // emptied at Open
  tamv_types::ByteOrder boundsOrder = tamv_types::ByteOrder::kBigEndian;  // immutable after Open
  std::shared_ptr<base_fs::FS> dbFS;
  std::atomic<bool> isClose{false};
  // The memory of the last blocks, their rows and the series indexes (series_arena.h), made at
  // Open; the objects cut from it hold it.
  std::shared_ptr<SeriesArenaT> arena_;
  // The data size: the file's at open, moved by the writers as they hand out positions at the
  // end (under placeMx_); read by anyone.
  std::atomic<int64_t> dataEnd_{0};
  // Serialises the hand-out and give-back of positions (the free-block list and the data end)
  // among writers that hold the base write lock shared (renewals, Renew). An inner lock.
  std::mutex placeMx_;

  // Runs fn on a series' last block, under its mx unless the writer holds it already.
  template <typename Fn>
  auto WithLastBlock(RowBlockT& b, Fn fn) -> decltype(fn(b));
  bool IsLiveLastBlock(const RowBlockT& b) const;
  // Brings the series index in step with a block just written (not freed). REQUIRES: the base
  // write lock.
  void NoteWritten(const RowBlockT& b);
  cust_error::Status WriteLink(int64_t at, int64_t field, int64_t value);
  // GetPointerBlock; with `take` false, an empty BlockRef once the checks pass.
  cust_error::Result<BlockRef> PointerBlock(const RecordPointerT& p, bool take);
  cust_error::Status TakeDataSize();
  // A position handed out but not used: the end of the data again when it was the last one taken
  // there, else into the free-block list.
  void GiveBack(int64_t off);
  // Gives last block b the position `off` and counts it in the series index.
  void TakePosition(RowBlockT& b, int64_t id, int64_t off, bool updateIndex);
  cust_error::Result<int64_t> Recycle(int64_t id, int64_t keep);
  cust_error::Status LoadLastBlocks();
  // The last block of series `id` at `at` from its bytes `buf` (BlockSize bytes).
  cust_error::Status LoadLastBlock(int64_t id, int64_t at, std::span<const uint8_t> buf,
                                   int64_t blocks_in_file);
  void CloseFilesOnError();

  std::string prefix_;
};

}  // namespace korvald::velkorn
