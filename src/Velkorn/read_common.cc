/*
 * Gives each read its own copy of one block of a series and turns stored values into what a read
 * returns. ReadDeadline fixes its deadline once, at construction, and Check polls it between steps
 * of a read. SnapHeader, SnapLoaded and LoadSnap take a block through GetBlockInfoByOffset and
 * SnapOf, which checks the header under the block's lock and copies rows or blob bytes from that
 * same locked view. FetchStored tries, in order, the series' last block, the block cache and one
 * whole-block file read, and falls back to the block layer only when that read cannot be made;
 * LoadStored later fills rows a header-only fetch left out. FromTyped, ToTyped, DecodeValue and
 * MakeRec map between the converter's typed values and ValueT.
 */
#include "Velkorn/read_common.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/big_endian.h"
#include "Velkorn/block_index.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/map_series.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

// A caller that gives no start time (a default time point) starts now, so the query time-out is
// counted from construction.
ReadDeadline::ReadDeadline(const ReadCancel& caller)
    : stop_(caller.stop),
      at_(caller.deadline),
      started_(caller.started == ReadClock::time_point{} ? ReadClock::now() : caller.started) {
  const auto timeout = config::Cfg.DTimeout();
  const auto now = started_;
  // A deadline beyond the clock's range is no narrower than the caller's.
  if (ReadClock::time_point::max() - now > timeout) {
    // For example, started at t with a 30 s time-out: a caller deadline of t+60 s narrows to t+30
    // s, while one of t+10 s stays.
    const auto mine = now + std::chrono::duration_cast<ReadClock::duration>(timeout);
    if (mine < at_) at_ = mine;
  }
}

// Cancellation is tested before the clock, so a stopped caller gets "context canceled" even when
// the deadline has also passed.
Status ReadDeadline::Check() const {
  if (stop_.stop_requested()) {
    Error e = Error::Plain("context canceled");
    LOG_DEBUG(e.Message());
    return Fail(std::move(e));
  }
  if (ReadClock::now() >= at_) {
    Error e = Error::Deadline();
    LOG_DEBUG(e.Message());
    return Fail(std::move(e));
  }
  return {};
}

namespace {

// An empty blob block (the series' last block) has no body and an empty Max.
bool EmptyBlob(const BlockHeader& h) {
  return h.Class == BlobClass && h.Offset == 0 && h.Max == kEmptyMax;
}

}  // namespace

namespace read_detail {

// Copies header fields only; Rows and Blob stay empty and loaded stays false until a caller copies
// the body.
BlockSnap SnapOfHeader(const BlockHeader& h, int64_t offset) {
  BlockSnap s;
  s.BlockOffset = offset;
  s.Offset = h.Offset;
  s.NextBlock = h.NextBlock;
  s.PreviewBlock = h.PreviewBlock;
  s.Min = h.Min;
  s.Max = h.Max;
  s.Id = h.Id;
  s.Class = h.Class;
  s.loaded = false;
  return s;
}

Result<BlockSnap> CheckedHeader(const BlocksT& bl, const RowBlockT& b, int64_t id) {
  const BlockHeader h = b.Header();
  // An empty blob block passes although its header would fail BodyFits; a block of another series,
  // or a deleted one, is refused like a bad size.
  if (!(h.BodyFits(bl.GetBlockDataSize()) || EmptyBlob(h)) || b.Id != id || b.Delete != 0) {
    return Fail(CorruptBlock(b.BlockOffset));
  }
  return SnapOfHeader(h, b.BlockOffset);
}

}  // namespace read_detail

// The first locked look only asks whether the block is an empty blob, which has no body to load;
// the lock is dropped before GetBlockData and taken again for the header check and the copy.
Result<BlockSnap> SnapOf(BlocksT& bl, BlockRef& ref, int64_t id, bool load) {
  if (load) {
    std::unique_lock lk(ref.block->mx);
    const bool empty = EmptyBlob(ref.block->Header());
    lk.unlock();
    if (empty) load = false;
  }
  if (load) {
    if (auto st = bl.GetBlockData(*ref.block); !st) return Fail(st.error());
  }
  BlockSnap s;
  {
    std::lock_guard lk(ref.block->mx);
    const RowBlockT& b = *ref.block;
    auto checked = read_detail::CheckedHeader(bl, b, id);
    if (!checked) return Fail(checked.error());
    s = std::move(*checked);
    s.loaded = true;
    if (load) {
      if (b.Class == SimpleClass) {
        // A header Offset beyond the rows held would make the copy read past the vector, so it is
        // refused as corrupt.
        if (b.Rows.size() < static_cast<size_t>(b.Offset)) {
          return Fail(CorruptBlock(b.BlockOffset));
        }
        s.Rows.assign(b.Rows.begin(), b.Rows.begin() + b.Offset);
      } else {
        // A blob copy takes Max bytes, but no fewer than zero and no more than the block holds:
        // Max 300 with 256 bytes held copies 256.
        const size_t n = std::min(b.Blob.size(), static_cast<size_t>(std::max<int64_t>(b.Max, 0)));
        s.Blob.assign(b.Blob.begin(), b.Blob.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } else {
      // Without a load, only an empty blob counts as loaded, because it has nothing more to read.
      // A load asked for on an empty blob reaches this branch too and so ends loaded.
      s.loaded = EmptyBlob(b.Header());
    }
  }
  ref.Release();
  return s;
}

namespace {

Result<BlockSnap> Snap(BlocksT& bl, int64_t offset, int64_t id, bool load) {
  auto ref = bl.GetBlockInfoByOffset(offset, id, Access::kReader);
  if (!ref) return Fail(ref.error());
  return SnapOf(bl, *ref, id, load);
}

}  // namespace

Result<BlockSnap> SnapHeader(BlocksT& bl, int64_t offset, int64_t id) {
  return Snap(bl, offset, id, false);
}

Result<BlockSnap> SnapLoaded(BlocksT& bl, int64_t offset, int64_t id) {
  return Snap(bl, offset, id, true);
}

Status LoadSnap(BlocksT& bl, BlockSnap& b) {
  if (b.loaded) return {};
  auto s = SnapLoaded(bl, b.BlockOffset, b.Id);
  if (!s) return Fail(s.error());
  b = std::move(*s);
  return {};
}

// ---- stored blocks ----

namespace {

// Rows of a StoredBlock start where they start in the file, after the header.
constexpr size_t kStoredRowsAt = static_cast<size_t>(blockInfoSize);

// Room for `bytes`; the buffer never shrinks, so that a walk does not clear it block by block.
void Room(std::vector<uint8_t>& buf, size_t bytes) {
  if (buf.size() < bytes) buf.resize(bytes);
}

void StoreRows(const RowT* rows, int64_t n, std::vector<uint8_t>& out) {
  // Each row takes kRowSize bytes after the header room: time at 0, value at 8, quality at 16.
  // Three rows need blockInfoSize + 3 * kRowSize bytes.
  Room(out, kStoredRowsAt + static_cast<size_t>(n * kRowSize));
  uint8_t* p = out.data() + kStoredRowsAt;
  for (int64_t i = 0; i < n; ++i, p += kRowSize) {
    util::PutI64(p, rows[i].Time);
    std::memcpy(p + 8, rows[i].Val.data(), 8);
    std::memcpy(p + 16, rows[i].Q.data(), 4);
  }
}

// Header and, when `rows` is set and the block holds them, rows of a block under its lock.
// REQUIRES: b.mx held.
Status CopyLocked(const BlocksT& bl, const RowBlockT& b, int64_t id, bool rows, StoredBlock& out) {
  auto h = read_detail::CheckedHeader(bl, b, id);
  if (!h) return Fail(h.error());
  out.head = std::move(*h);
  // Rows are copied only for a simple block; a blob block's head keeps loaded false.
  if (!rows) return {};
  if (b.Class == SimpleClass) {
    if (b.Rows.size() < static_cast<size_t>(b.Offset)) return Fail(CorruptBlock(b.BlockOffset));
    StoreRows(b.Rows.data(), b.Offset, out.rows);
    out.head.loaded = true;
  }
  return {};
}

// The block from the file by one read of its header and body, or false when that read cannot be
// made (an offset the layer refuses, a short file): the caller then takes the block layer's path,
// which gives the layer's own error.
Result<bool> ReadStored(BlocksT& bl, int64_t offset, int64_t id, StoredBlock& out) {
  // The whole block is read into the row buffer itself: the header is decoded from its first bytes
  // and the rows already sit at blockInfoSize, where Row(i) looks for them.
  Room(out.rows, static_cast<size_t>(bl.GetBlockSize()));
  if (!bl.ReadWholeBlock(
          offset, std::span<uint8_t>(out.rows.data(), static_cast<size_t>(bl.GetBlockSize())))) {
    return false;
  }
  const BlockHeader h = BlockHeader::DecodeFrom(out.rows.data());
  if (!(h.BodyFits(bl.GetBlockDataSize()) || EmptyBlob(h)) || h.Id != id || h.Delete != 0) {
    return Fail(CorruptBlock(offset));
  }
  // A simple block's row bytes are also checked by RowsSound, since they are used in place without
  // a copy.
  if (h.Class == SimpleClass &&
      !bl.RowsSound(offset, h, std::span<const uint8_t>(out.rows).subspan(blockInfoSize))) {
    return Fail(CorruptBlock(offset));
  }
  BlockSnap& s = out.head;
  s = read_detail::SnapOfHeader(h, offset);
  // A blob body is not kept: the simple walks only pass over blob blocks.
  s.loaded = h.Class == SimpleClass;
  return true;
}

}  // namespace

// The time is the first 8 bytes of the stored row.
int64_t StoredBlock::Time(int64_t i) const { return util::GetI64(Row(i)); }

RowT StoredRow(const uint8_t* row) {
  RowT r;
  r.Time = util::GetI64(row);
  std::memcpy(r.Val.data(), row + 8, 8);
  std::memcpy(r.Q.data(), row + 16, 4);
  return r;
}

RecT StoredRec(const uint8_t* row) {
  const RowT r = StoredRow(row);
  RecT rec;
  rec.Time = r.Time;
  rec.Value = Raw8(r.Val);
  rec.Q = r.Q;
  return rec;
}

// Without a catalogue, known and the type fields keep their defaults. The index is looked up only
// when the base keeps one; the last block is always looked up.
Result<ReadSeriesT> ReadSeriesOf(BlocksT& bl, int64_t id) {
  ReadSeriesT s;
  s.id = id;
  if (bl.HasCatalog()) {
    auto known = bl.Catalog().Visit(id, [&s](const SeriesT& rec) {
      s.type = rec.Type;
      s.cls = rec.Class;
      s.viewTimeMod = rec.ViewTimeMod;
    });
    if (!known) return Fail(known.error());
    s.known = *known;
  }
  if (bl.HasIndex()) s.index = bl.Index().Load(id);
  s.last = bl.LastBlocks().Load(id);
  return s;
}

Status FetchStored(BlocksT& bl, int64_t offset, const ReadSeriesT& s, StoredBlock& out) {
  if (bl.IsClosed()) return Fail(cust_error::BaseNotOpened);
  const int64_t id = s.id;
  // s.last is empty when the series had no last block as s was resolved, so the map is asked
  // again.
  std::shared_ptr<RowBlockT> renewed;  // a last block the series has got since s was resolved
  RowBlockT* last = s.last.get();
  if (!last) {
    renewed = bl.LastBlocks().Load(id);
    last = renewed.get();
  }
  if (last) {
    auto lk = util::LockOrTry(last->mx);
    // The last block's lock is only tried, and a busy lock gives WouldWait instead of waiting.
    if (!lk) return Fail(cust_error::Error::WouldWait());
    if (last->BlockOffset == offset) return CopyLocked(bl, *last, id, true, out);
  }
  // In a no-wait scope only the cache is asked. A block it does not hold, a deleted one or one
  // without its rows (IsFull false) leaves WouldWait.
  if (util::NoWait()) {
    // Only a block the cache holds with its rows; anything else would come from the file.
    Status st = Fail(cust_error::Error::WouldWait());
    (void)bl.Cache().Peek(offset, [&](const RowBlockT& b) {
      if (b.Delete == 0 && b.IsFull) st = CopyLocked(bl, b, id, true, out);
    });
    return st;
  }
  if (CacheT::Ref ref = bl.Cache().Get(offset)) {
    std::unique_lock lk(ref.block()->mx);
    if (ref.block()->Delete == 0) {
      const RowBlockT& b = *ref.block();
      // Rows come with the header only when the cached block holds them (IsFull); otherwise
      // LoadStored fetches them later.
      return CopyLocked(bl, b, id, b.IsFull, out);
    }
  }
  auto read = ReadStored(bl, offset, id, out);
  if (!read) return Fail(read.error());
  // False means the file read could not be made, so the block layer's path below is taken and
  // gives its own error.
  if (*read) return {};
  auto ref = bl.GetBlockInfoByOffset(offset, id, Access::kReader);
  if (!ref) return Fail(ref.error());
  return StoredOf(bl, *ref, id, out);
}

// Only the header is taken, so head.loaded is true only for an empty blob block.
Status StoredOf(BlocksT& bl, BlockRef& ref, int64_t id, StoredBlock& out) {
  auto h = SnapOf(bl, ref, id, false);
  if (!h) return Fail(h.error());
  out.head = std::move(*h);
  return {};
}

Status LoadStored(BlocksT& bl, StoredBlock& b) {
  if (b.head.loaded) return {};
  auto s = SnapLoaded(bl, b.head.BlockOffset, b.head.Id);
  if (!s) return Fail(s.error());
  // The loaded rows are written into the stored 20-byte form, and the snapshot's Rows and Blob are
  // cleared, as head keeps them empty.
  StoreRows(s->Rows.data(), static_cast<int64_t>(s->Rows.size()), b.rows);
  s->Rows.clear();
  s->Blob.clear();
  b.head = std::move(*s);
  return {};
}

// Signed integers widen to int64_t and unsigned ones to uint64_t, and an 8-byte array goes through
// Raw8. Any other alternative gives a default ValueT.
ValueT FromTyped(tamv_types::Value v) {
  return std::visit(
      [](auto&& x) -> ValueT {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, float> ||
                      std::is_same_v<X, double> || std::is_same_v<X, std::string> ||
                      std::is_same_v<X, tamv_types::Bytes>) {
          return ValueT(std::move(x));
        } else if constexpr (std::is_same_v<X, std::array<uint8_t, 8>>) {
          return ValueT(Raw8(x));
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          return ValueT(static_cast<int64_t>(x));
        } else if constexpr (std::is_integral_v<X>) {
          return ValueT(static_cast<uint64_t>(x));
        } else {
          return ValueT();
        }
      },
      std::move(v));
}

// Only bool and the numeric alternatives carry over; strings, bytes and raw values become an empty
// Value.
tamv_types::Value ToTyped(const ValueT& v) {
  return std::visit(
      [](const auto& x) -> tamv_types::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, int64_t> ||
                      std::is_same_v<X, uint64_t> || std::is_same_v<X, float> ||
                      std::is_same_v<X, double>) {
          return tamv_types::Value(x);
        } else {
          return tamv_types::Value();
        }
      },
      v);
}

Result<ValueT> DecodeValue(const Converter& conv, std::span<const uint8_t> bytes) {
  // Without a converter the stored bytes are returned as they are.
  if (!conv) return ValueT(Bytes(bytes.begin(), bytes.end()));
  auto v = conv(bytes);
  if (!v) return Fail(v.error());
  return FromTyped(std::move(*v));
}

Result<RecT> MakeRec(const RowT& row, const Converter& conv) {
  RecT r;
  r.Time = row.Time;
  r.Q = row.Q;
  // Without a converter the 8 stored value bytes become the value.
  if (!conv) {
    r.Value = row.Val;
    return r;
  }
  auto v = conv(row.Val);
  if (!v) return Fail(v.error());
  r.Value = FromTyped(std::move(*v));
  return r;
}

}  // namespace korvald::velkorn
