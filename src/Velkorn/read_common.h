// What every read of a series shares: the direction codes and row limit, the caller's
// cancellation and the query time-out, the converter of stored values, and the view of one block
// that a read works on.
//
// A read never works on a block the block layer shares: BlockSnap is a copy of one block's header
// and rows (or blob bytes) taken under that block's lock, so a series' last block, which appends
// change under its lock, is seen whole and consistent (its header and rows from one copy), and the
// cache pin is released before the read moves on. A snapshot whose header cannot describe a body
// of this base (class not simple or blob, a simple row count above BlockDataSize, a blob byte count
// above the chunk size), that belongs to another series or that is freed is refused as
// BaseBlockDataCorrupt before any size is taken from it.
//
// Thread-safety: ReadCancel and ReadDeadline are values; the snapshot helpers take only the block
// layer's own locks and may run beside the writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/blocks.h"
#include "Velkorn/read_types.h"
#include "Velkorn/rec.h"
#include "Velkorn/row_block.h"
#include "cust_error/catalogue.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn {

// The deadline of one read: the caller's, narrowed by the configured query time-out.
class ReadDeadline {
 public:
  explicit ReadDeadline(const ReadCancel& caller);
  // The uncoded deadline error once the deadline passed, "context canceled" once the caller
  // stopped; either is logged at debug level.
  cust_error::Status Check() const;
  // The scope to hand to a read made on behalf of this one: same stop, same deadline.
  ReadCancel Scope() const { return ReadCancel{stop_, at_, started_}; }

 private:
  std::stop_token stop_;
  ReadClock::time_point at_;
  ReadClock::time_point started_;
};

// The series `id` of this block layer as a read request resolves it (read_types.h): known when the
// layer has a catalogue that holds it. WouldWait inside a no-wait scope while the catalogue's lock
// is held.
cust_error::Result<ReadSeriesT> ReadSeriesOf(BlocksT& bl, int64_t id);

// One block as a read sees it (see the header comment).
struct BlockSnap {
  int64_t BlockOffset = kNoBlock;
  int64_t Offset = 0;
  int64_t NextBlock = kNoBlock;
  int64_t PreviewBlock = kNoBlock;
  int64_t Min = kEmptyMin;
  int64_t Max = kEmptyMax;
  int64_t Id = 0;
  uint8_t Class = SimpleClass;
  bool loaded = false;
  std::vector<RowT> Rows;     // loaded simple block: its Offset rows
  std::vector<uint8_t> Blob;  // loaded blob block: its Max bytes

  int64_t RowCount() const { return Class == SimpleClass ? Offset : 0; }
  bool IsEmptyBlob() const {
    return Class == BlobClass && Min == kEmptyMin && Max == kEmptyMax && Offset == 0;
  }
};

// The header of the block at `offset` of series `id` (not loaded).
cust_error::Result<BlockSnap> SnapHeader(BlocksT& bl, int64_t offset, int64_t id);
// The block at `offset` of series `id` with its rows or bytes.
cust_error::Result<BlockSnap> SnapLoaded(BlocksT& bl, int64_t offset, int64_t id);
// Loads the rows of a header snapshot (no-op when loaded). The block is taken again, so the
// header fields are renewed from the same copy as the rows.
cust_error::Status LoadSnap(BlocksT& bl, BlockSnap& b);
// The snapshot of a block the caller already holds (a pointer's block).
cust_error::Result<BlockSnap> SnapOf(BlocksT& bl, BlockRef& ref, int64_t id, bool load);

namespace read_detail {
// The snapshot of a decoded header of the block at `offset`, rows not loaded.
BlockSnap SnapOfHeader(const BlockHeader& h, int64_t offset);
// The header of `b` (not loaded), refused as SnapOf refuses it. REQUIRES: b.mx held.
cust_error::Result<BlockSnap> CheckedHeader(const BlocksT& bl, const RowBlockT& b, int64_t id);
}  // namespace read_detail

// A scan of the block at `offset` of series `id` that takes the block once and copies no rows:
// want(header) says from the header (checked as SnapHeader checks it) whether the rows are
// needed; for a simple block they are then loaded and fn(header, rows) runs under the block's
// lock with its rows, as SnapLoaded would have copied them. Neither may take a lock of the block
// layer. The result is the header the rows were read with (else the first one). `live` is the
// series' last block as the last-block map holds it (or null): the caller holds the base write
// lock, under which the map does not change.
template <typename Want, typename Fn>
cust_error::Result<BlockSnap> ScanBlock(BlocksT& bl, int64_t offset, int64_t id, RowBlockT* live,
                                        Want&& want, Fn&& fn) {
  // The rows of a loaded block under its lock.
  auto scan = [&](const RowBlockT& b) -> cust_error::Result<BlockSnap> {
    auto h = read_detail::CheckedHeader(bl, b, id);
    if (!h) return h;
    if (h->Class != SimpleClass) return h;
    if (b.Rows.size() < static_cast<size_t>(b.Offset)) {
      return cust_error::Fail(CorruptBlock(b.BlockOffset));
    }
    fn(*h, std::span<const RowT>(b.Rows.data(), static_cast<size_t>(b.Offset)));
    return h;
  };
  // The series' live last block is scanned in place, under its lock, as a copy would be taken.
  if (RowBlockT* last = live) {
    auto lk = util::LockOrTry(last->mx);
    if (!lk) return cust_error::Fail(cust_error::Error::WouldWait());
    if (last->BlockOffset == offset) {
      if (bl.IsClosed()) return cust_error::Fail(cust_error::BaseNotOpened);
      auto h = read_detail::CheckedHeader(bl, *last, id);
      if (!h || !want(*h) || h->Class != SimpleClass) return h;
      return scan(*last);
    }
  }
  auto ref = bl.GetBlockInfoByOffset(offset, id, Access::kReader);
  if (!ref) return cust_error::Fail(ref.error());
  cust_error::Result<BlockSnap> h;
  {
    std::lock_guard lk(ref->block->mx);
    h = read_detail::CheckedHeader(bl, *ref->block, id);
  }
  if (!h || !want(*h) || h->Class != SimpleClass) return h;
  if (auto st = bl.GetBlockData(*ref->block); !st) return cust_error::Fail(st.error());
  {
    std::lock_guard lk(ref->block->mx);
    h = scan(*ref->block);
  }
  ref->Release();
  return h;
}

// One block of a simple walk with its rows in their stored 20-byte form (time, value, quality;
// block_format.h), as the pointer reads and the row replies use them. It is taken as
// GetBlockInfoByOffset would hand it to a reader (the series' last block copied under its lock,
// else the block cache's copy, else the file), but a block that the cache does not hold is read
// from the file with one read of header and body and does not enter the cache: a walk over a long
// chain reads each block once and would only push other blocks out. Header checks are
// SnapHeader's. The row buffer keeps its room from block to block.
struct StoredBlock {
  BlockSnap head;  // header fields; head.Rows and head.Blob stay empty
  // The block as the file lays it out: blockInfoSize bytes for the header (read from the file,
  // else left as they are), then the rows; bytes past the block's rows mean nothing.
  std::vector<uint8_t> rows;

  int64_t RowCount() const { return head.RowCount(); }
  const uint8_t* Row(int64_t i) const { return rows.data() + blockInfoSize + i * kRowSize; }
  int64_t Time(int64_t i) const;
};

// The block at `offset` of series s into `out`; its rows are loaded when they came with the
// header (head.loaded), else LoadStored takes them. The series' last block is s.last (looked up
// again when s has none).
cust_error::Status FetchStored(BlocksT& bl, int64_t offset, const ReadSeriesT& s, StoredBlock& out);
// The rows of a fetched block (no-op when loaded); the header is renewed with them.
cust_error::Status LoadStored(BlocksT& bl, StoredBlock& b);
// A block the caller holds (a pointer's block), released afterwards.
cust_error::Status StoredOf(BlocksT& bl, BlockRef& ref, int64_t id, StoredBlock& out);
// The row of a stored 20-byte row.
RowT StoredRow(const uint8_t* row);

// The converter's result on a stored value, or the stored bytes without one.
cust_error::Result<ValueT> DecodeValue(const Converter& conv, std::span<const uint8_t> bytes);
// A simple row as a read returns it.
cust_error::Result<RecT> MakeRec(const RowT& row, const Converter& conv);
// (FromTyped, ToTyped and StoredRec: read_types.h)

}  // namespace korvald::velkorn
