/*
 * Keeps one data-file block in memory and converts it to and from bytes. The factories make a
 * series' new or last block, InsertVal keeps simple rows in time order, and Header and SetHeader
 * move the eight header fields. The cache methods write the header and then the body from byte
 * blockInfoSize, and DecodeRows reads a body back into Rows.
 */
#include "Velkorn/row_block.h"

#include <algorithm>
#include <cstring>

#include "Velkorn/Util/big_endian.h"

namespace korvald::velkorn {

// Copies field by field so that mx, which cannot be copied, is left out: the new block has its own
// unlocked mutex.
RowBlockT::RowBlockT(const RowBlockT& o)
    : BlockOffset(o.BlockOffset),
      Offset(o.Offset),
      Delete(o.Delete),
      Class(o.Class),
      IsFull(o.IsFull),
      NeedUpdate(o.NeedUpdate),
      Unwritten(o.Unwritten),
      Min(o.Min),
      Max(o.Max),
      LastUpdate(o.LastUpdate),
      Rows(o.Rows),
      Size(o.Size),
      DirtySince(o.DirtySince),
      NextBlock(o.NextBlock),
      PreviewBlock(o.PreviewBlock),
      Id(o.Id),
      Blob(o.Blob) {}

// Assigns every field but mx; the self check keeps Rows and Blob from being assigned onto
// themselves.
RowBlockT& RowBlockT::operator=(const RowBlockT& o) {
  if (this == &o) return *this;
  BlockOffset = o.BlockOffset;
  Offset = o.Offset;
  Size = o.Size;
  NextBlock = o.NextBlock;
  PreviewBlock = o.PreviewBlock;
  Min = o.Min;
  Max = o.Max;
  Id = o.Id;
  Rows = o.Rows;
  Blob = o.Blob;
  Delete = o.Delete;
  Class = o.Class;
  IsFull = o.IsFull;
  NeedUpdate = o.NeedUpdate;
  Unwritten = o.Unwritten;
  LastUpdate = o.LastUpdate;
  DirtySince = o.DirtySince;
  return *this;
}

std::shared_ptr<RowBlockT> RowBlockT::NewLast(int64_t id, uint8_t cls, int64_t rows,
                                              const std::shared_ptr<SeriesArenaT>& arena,
                                              bool room) {
  // With an arena, both the block and the allocator of its Rows come from it; without one, the
  // block is an ordinary make_shared object.
  auto b = arena ? std::allocate_shared<RowBlockT>(SeriesAllocT<RowBlockT>(arena),
                                                   SeriesAllocT<RowT>(arena))
                 : std::make_shared<RowBlockT>();
  b->Id = id;
  b->Class = cls;
  b->Size = rows;
  b->IsFull = true;
  // Only a simple block reserves. With Offset 0 that is min(kFirstRoom, Size) slots, so Size 1000
  // reserves 32 and Size 10 reserves 10; Rows stays empty.
  if (room && cls == SimpleClass) b->ReserveForRow();
  return b;
}

std::shared_ptr<RowBlockT> RowBlockT::NewEmpty(int64_t id, uint8_t cls, int64_t rows) {
  auto b = NewLast(id, cls, rows);
  // Unlike NewLast, a simple block gets all of its slots at once.
  if (cls == SimpleClass) b->Rows.resize(static_cast<size_t>(rows));
  return b;
}

BlockHeader RowBlockT::Header() const {
  BlockHeader h;
  h.PreviewBlock = PreviewBlock;
  h.NextBlock = NextBlock;
  h.Min = Min;
  h.Max = Max;
  h.Offset = Offset;
  h.Id = Id;
  h.Delete = Delete;
  h.Class = Class;
  return h;
}

void RowBlockT::SetHeader(const BlockHeader& h) {
  PreviewBlock = h.PreviewBlock;
  NextBlock = h.NextBlock;
  Min = h.Min;
  Max = h.Max;
  Offset = h.Offset;
  Id = h.Id;
  Delete = h.Delete;
  Class = h.Class;
}

void RowBlockT::MakeEmpty() {
  Min = kEmptyMin;
  Max = kEmptyMax;
  // Offset 0 leaves the old Rows entries unused rather than cleared, so their slots and capacity
  // stay.
  Offset = 0;
  Delete = 0;
  Blob.clear();
}

int RowBlockT::InsertVal(int64_t time, std::span<const uint8_t, 8> val,
                         std::span<const uint8_t, 4> q) {
  // Slot Offset must exist before the scan, since both the shift and the append write there.
  RoomForRow();
  int64_t place = Offset;
  // Linear scan of the used rows: an equal time is overwritten in place, otherwise place becomes
  // the first later row. Example: with times 10, 20, 30, inserting 15 gives place 1; rows 2 and 1
  // move to 3 and 2, 15 goes into slot 1, and Offset becomes 4.
  for (int64_t i = 0; i < Offset; ++i) {
    RowT& r = Rows[static_cast<size_t>(i)];
    if (r.Time == time) {
      std::copy(val.begin(), val.end(), r.Val.begin());
      std::copy(q.begin(), q.end(), r.Q.begin());
      if (Min > time) Min = time;
      return 1;
    }
    if (r.Time > time) {
      place = i;
      break;
    }
  }
  RowT row;
  row.Time = time;
  std::copy(val.begin(), val.end(), row.Val.begin());
  std::copy(q.begin(), q.end(), row.Q.begin());
  if (time < Max) {
    for (int64_t i = Offset; i > place; --i) {
      Rows[static_cast<size_t>(i)] = Rows[static_cast<size_t>(i - 1)];
    }
    Rows[static_cast<size_t>(place)] = row;
  } else {
    // A time not before Max goes after every row and raises Max.
    Rows[static_cast<size_t>(Offset)] = row;
    Max = time;
  }
  if (Min > time) Min = time;
  ++Offset;
  return 0;
}

void RowBlockT::blockInfoToCache(std::span<uint8_t> dst) const { Header().EncodeTo(dst.data()); }

void RowBlockT::blockDataToCache(std::span<uint8_t> dst) const {
  uint8_t* p = dst.data() + blockInfoSize;
  // room is the byte count after the header, or 0 for a buffer no larger than the header; slots or
  // blob bytes that do not fit are left out.
  size_t room = dst.size() > static_cast<size_t>(blockInfoSize) ? dst.size() - blockInfoSize : 0;
  if (Class == SimpleClass) {
    // Writes every Rows entry that fits, not only the first Offset, each as the time, 8 value
    // bytes and 4 quality bytes.
    size_t n = std::min(Rows.size(), room / kRowSize);
    for (size_t i = 0; i < n; ++i, p += kRowSize) {
      util::PutI64(p, Rows[i].Time);
      std::memcpy(p + 8, Rows[i].Val.data(), 8);
      std::memcpy(p + 16, Rows[i].Q.data(), 4);
    }
  } else if (Class == BlobClass && !Blob.empty()) {  // an empty block has no bytes to copy
    std::memcpy(p, Blob.data(), std::min(Blob.size(), room));
  }
}

void RowBlockT::DecodeRows(std::span<const uint8_t> src, int64_t count, int64_t rows) {
  if (Rows.size() < static_cast<size_t>(rows)) Rows.resize(static_cast<size_t>(rows));
  // A count from a damaged header never reads past the bytes given nor writes past the slots.
  count = std::clamp<int64_t>(
      count, 0,
      std::min(static_cast<int64_t>(src.size()) / kRowSize, static_cast<int64_t>(Rows.size())));
  // Example: 100 bytes of src hold 5 rows of 20, so a count of 9 decodes 5 and a negative count
  // decodes none; Offset is not changed here.
  const uint8_t* p = src.data();
  for (int64_t i = 0; i < count; ++i, p += kRowSize) {
    RowT& r = Rows[static_cast<size_t>(i)];
    r.Time = util::GetI64(p);
    std::memcpy(r.Val.data(), p + 8, 8);
    std::memcpy(r.Q.data(), p + 16, 4);
  }
}

}  // namespace korvald::velkorn
