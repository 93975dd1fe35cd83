#include "Velkorn/blocks.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/series_types.h"
#include "Velkorn/write_refusal.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

namespace {

// The last block this thread holds through LastBlockLock (only the writer ever holds one).
thread_local const RowBlockT* tl_held = nullptr;

}  // namespace

// ---- locking helpers ----

BlocksT::LastBlockLock::LastBlockLock(BlocksT& layer, std::shared_ptr<RowBlockT> block)
    : keep_(std::move(block)), block_(keep_.get()), saved_(tl_held) {
  (void)layer;
  KORVALD_CHECK_MAY_WAIT("the write path waits for a last block's lock only where it may wait");
  block_->mx.lock();
  tl_held = block_;
}

BlocksT::LastBlockLock::LastBlockLock(RowBlockT& block) : block_(&block), saved_(tl_held) {
  if (!util::NoWait()) {
    block_->mx.lock();
  } else {
    owns_ = block_->mx.try_lock();
  }
  if (owns_) tl_held = block_;
}

BlocksT::LastBlockLock::~LastBlockLock() {
  if (!owns_) return;
  tl_held = saved_;
  block_->mx.unlock();
}

bool BlocksT::LastBlockLock::HeldHere(const RowBlockT& b) { return tl_held == &b; }

bool BlocksT::IsLiveLastBlock(const RowBlockT& b) const { return block.Load(b.Id).get() == &b; }

void BlocksT::SetBlockSize(int64_t rows) {
  BlockDataSize = rows <= 0 ? kDefaultDataSize : rows;
  BlockSize = BlockSizeFor(BlockDataSize);
}

// ---- open and close ----

void BlocksT::CloseFilesOnError() {
  if (dbFS) (void)dbFS->Close();
  dbFS.reset();
  if (DeleteBlocks) (void)DeleteBlocks->Close();
  if (mapSeries) (void)mapSeries->Close();
  if (mapIndexBlock) mapIndexBlock->Reset();
}

base_fs::BaseInterface DataFileInterface(const BlocksOptions& opts, int64_t blockSize) {
  base_fs::BaseInterface desc;
  desc.BlockSize = blockSize;
  desc.Path = opts.path;
  desc.Name = opts.name;
  desc.FsType = opts.fs_type;
  desc.Size = opts.size_limit;
  desc.ChunkSize = opts.chunk_size;
  desc.env = opts.env;
  return desc;
}

Status BlocksT::OpenForScan(const std::string& prefix, const BlocksOptions& opts, int64_t rows) {
  SetBlockSize(rows);
  size = opts.size_limit;
  AutoAddSeries = opts.auto_add_series;
  mapIndexBlock = std::make_unique<MapIndexBlockT>(opts.env);
  // Only to bind the index to its file: the loaded (perhaps damaged) content is dropped.
  (void)mapIndexBlock->Open(prefix);
  mapIndexBlock->Reset();
  DeleteBlocks = std::make_unique<DeleteBlockT>(opts.env);
  base_fs::BaseInterface desc = DataFileInterface(opts, BlockSize);
  auto file = base_fs::OpenFile(desc);
  if (!file) return Fail(file.error());
  dbFS = *file;
  return TakeDataSize();
}

Status BlocksT::CloseScan() {
  mapIndexBlock->Reset();
  auto closed = dbFS->Close();
  dbFS.reset();
  return closed;
}

Status BlocksT::Open(const std::string& prefix, const BlocksOptions& opts) {
  prefix_ = prefix;
  AutoAddSeries = opts.auto_add_series;
  size = opts.size_limit;
  arena_ = std::make_shared<SeriesArenaT>();
  mapIndexBlock = std::make_unique<MapIndexBlockT>(opts.env, arena_);
  mapSeries = std::make_unique<MapSeries>(opts.env);
  DeleteBlocks = std::make_unique<DeleteBlockT>(opts.env);
  CacheBlock = CacheT::Make(CacheSizeFor(opts.read_cache_size), BlockSize);
  bounds.Clear();
  checked.Clear();
  boundsOrder = opts.conv_order;

  if (auto st = mapIndexBlock->Open(prefix); !st) {
    mapIndexBlock->Reset();
    // A file the system refuses to open or read says nothing of the index's bytes.
    if (st.error().Is(cust_error::BaseIndexCorrupted) || base_fs::RefusedBySystem(st.error())) {
      return st;
    }
    return Fail(Error(cust_error::BaseIndexCorrupted).WithContext(st.error().Message()));
  }
  if (auto st = mapSeries->Open(prefix, *mapIndexBlock); !st) {
    CloseFilesOnError();
    return st;
  }
  if (auto st = DeleteBlocks->Open(prefix); !st) {
    CloseFilesOnError();
    return st;
  }
  base_fs::BaseInterface desc = DataFileInterface(opts, BlockSize);
  auto fs = base_fs::OpenFile(desc);
  if (!fs) {
    CloseFilesOnError();
    return Fail(fs.error());
  }
  dbFS = *fs;
  if (auto st = TakeDataSize(); !st) {
    CloseFilesOnError();
    return st;
  }
  uint8_t info[24];
  if (auto r = dbFS->ReadAt(info, 0); !r) {
    CloseFilesOnError();
    return Fail(base_fs::IsEof(r.error()) ? Error(cust_error::BaseUnknownFormat) : r.error());
  }
  if (util::GetI64(info) != 1 || util::GetI64(info + 8) != 0 ||
      util::GetI64(info + 16) != BlockDataSize) {
    CloseFilesOnError();
    return Fail(cust_error::BaseUnknownFormat);
  }
  if (auto st = LoadLastBlocks(); !st) {
    CloseFilesOnError();
    return st;
  }
  CacheBlock->SetFS(dbFS);
  LOG_INFO("base " + prefix + " opened");
  return {};
}

namespace {

// The most bytes one write of Flush or AddFirstBlocks takes.
constexpr int64_t kFlushWriteBytes = int64_t{1} << 20;
// The most bytes one read of LoadLastBlocks takes, and the widest gap between two wanted blocks
// that it reads through rather than start a new read.
constexpr int64_t kLoadReadBytes = int64_t{1} << 20;
constexpr int64_t kLoadGapBlocks = 4;

}  // namespace

Status BlocksT::LoadLastBlocks() {
  auto data = DataSize();
  if (!data) return Fail(data.error());
  const int64_t blocks_in_file = *data / BlockSize;
  // Each series' last block, in file order: neighbouring last blocks (a base whose series took
  // their first rows together) come in one read instead of one each.
  struct Want {
    int64_t at;
    int64_t id;
  };
  std::vector<Want> wants;
  const auto all = mapIndexBlock->GetAll();
  wants.reserve(all.size());
  for (const auto& idx : all) {
    std::lock_guard il(idx->mx);
    if (idx->E == kNoBlock) continue;
    if (idx->E < BlockSize || idx->E % BlockSize != 0 || idx->E > *data - BlockSize) {
      return Fail(Corrupt("last block of series " + std::to_string(idx->Id)));
    }
    wants.push_back({idx->E, idx->Id});
  }
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.at < b.at; });
  std::vector<uint8_t> run;
  int64_t run_at = 0, run_len = 0;  // the bytes of the data file that `run` holds
  for (size_t k = 0; k < wants.size(); ++k) {
    const int64_t at = wants[k].at;
    if (at < run_at || at + BlockSize > run_at + run_len) {
      // A new read from this block up to the last wanted block that fits the read's size,
      // through gaps of at most kLoadGapBlocks blocks.
      int64_t end = at + BlockSize;
      for (size_t j = k + 1; j < wants.size(); ++j) {
        const int64_t next = wants[j].at;
        if (next + BlockSize - at > kLoadReadBytes) break;
        if (next - end > kLoadGapBlocks * BlockSize) break;
        end = std::max(end, next + BlockSize);
      }
      run.resize(static_cast<size_t>(end - at));
      if (auto r = dbFS->ReadAt(run, at); !r) {
        if (end == at + BlockSize) return Fail(r.error());
        // A gap the file does not hold (a chunk file that ends early): this block alone.
        end = at + BlockSize;
        run.resize(static_cast<size_t>(BlockSize));
        if (auto one = dbFS->ReadAt(run, at); !one) return Fail(one.error());
      }
      run_at = at;
      run_len = end - at;
    }
    const std::span<uint8_t> buf(run.data() + (at - run_at), static_cast<size_t>(BlockSize));
    if (auto st = LoadLastBlock(wants[k].id, at, buf, blocks_in_file); !st) return st;
  }
  return {};
}

Status BlocksT::LoadLastBlock(int64_t id, int64_t at, std::span<const uint8_t> buf,
                              int64_t blocks_in_file) {
  BlockHeader h = BlockHeader::DecodeFrom(buf.data());
  // A blob series without records names its empty last block, whose Max is the empty value.
  const bool emptyBlob = h.Class == BlobClass && h.Offset == 0;
  if (h.Id != id || !(h.BodyFits(BlockDataSize) || emptyBlob)) {
    return Fail(Corrupt("block " + std::to_string(at)));
  }
  // No room reserved: the array holds the stored rows alone (Size is set below).
  auto b = RowBlockT::NewLast(id, h.Class, 0, arena_);
  b->SetHeader(h);
  b->BlockOffset = at;
  if (h.Class == SimpleClass) {
    const auto rows = buf.subspan(blockInfoSize);
    // Rows that do not fit the header (a write torn by a kill, damage) make the base broken:
    // the repair keeps what passes.
    if (!RowsSound(at, h, rows)) return Fail(Corrupt("rows of block " + std::to_string(at)));
    // The array holds the stored rows alone and grows as the block fills.
    b->DecodeRows(rows, h.Offset, h.Offset);
  } else if (h.Offset != 0) {
    // The newest record starts at E; the chain goes on to the empty block after it.
    int64_t pos = at;
    BlockHeader cur = h;
    int64_t steps = 0;
    while (cur.NextBlock != kNoBlock) {
      if (++steps > blocks_in_file) return Fail(Corrupt("chain of series " + std::to_string(id)));
      int64_t next = cur.NextBlock;
      if (auto st = CheckReadOffset(next); !st)
        return Fail(Corrupt("block " + std::to_string(next)));
      uint8_t hb[blockInfoSize];
      if (auto r = dbFS->ReadAt(hb, next); !r) return Fail(r.error());
      cur = BlockHeader::DecodeFrom(hb);
      pos = next;
    }
    b->MakeEmpty();
    b->NextBlock = kNoBlock;
    if (cur.Offset == 0) {
      b->PreviewBlock = cur.PreviewBlock;
      b->BlockOffset = pos;
    } else {
      // The process stopped between a record's chunks and the empty block after them: the empty
      // block is placed at the next append.
      b->PreviewBlock = pos;
      b->BlockOffset = kNoBlock;
    }
  } else {
    b->MakeEmpty();
  }
  b->Size = BlockDataSize;
  b->IsFull = true;
  b->NeedUpdate = false;
  block.Store(id, std::move(b));
  return {};
}

Status BlocksT::Close() {
  isClose.store(true);
  Status first;
  auto keep = [&](Status st) {
    if (!st && first) first = std::move(st);
  };
  if (CacheBlock) {
    keep(CacheBlock->Flush());
    CacheBlock->SetFS(nullptr);
  }
  if (dbFS) keep(Flush());
  if (mapIndexBlock) keep(mapIndexBlock->Close());
  if (mapSeries) keep(mapSeries->Close());
  if (dbFS) keep(dbFS->Close());
  if (DeleteBlocks) keep(DeleteBlocks->Close());
  bounds.Clear();
  // dbFS stays set: a late reader fails on the closed file (isClose is checked first).
  return first;
}

// ---- positions ----

Status BlocksT::TakeDataSize() {
  auto size = dbFS->Stat();
  if (!size) return Fail(size.error());
  dataEnd_.store(*size, std::memory_order_release);
  return {};
}

Result<int64_t> BlocksT::DataSize() {
  if (!dbFS) return Fail(cust_error::BaseNotOpened);
  return dataEnd_.load(std::memory_order_acquire);
}

Status BlocksT::CheckReadOffset(int64_t offset) {
  if (offset < BlockSize || offset % BlockSize != 0) {
    return Fail(Corrupt("invalid block offset " + std::to_string(offset)));
  }
  auto data = DataSize();
  if (!data) return Fail(data.error());
  if (offset > *data - BlockSize) {
    return Fail(Corrupt("block offset " + std::to_string(offset) + " beyond the data"));
  }
  return {};
}

// ---- reading ----

bool BlocksT::RowsSound(int64_t offset, const BlockHeader& h, std::span<const uint8_t> rows) {
  const int64_t at = offset / BlockSize;
  if (checked.Has(at)) return true;
  if (!RowsPass(h, rows)) return false;
  checked.Add(at);
  return true;
}

bool BlocksT::ReadWholeBlock(int64_t offset, std::span<uint8_t> buf) {
  if (util::NoWait() || !dbFS || offset < BlockSize || offset % BlockSize != 0) return false;
  return static_cast<bool>(dbFS->ReadAt(buf.first(static_cast<size_t>(BlockSize)), offset));
}

Result<BlockRef> BlocksT::readBlockInfoByOffset(int64_t offset) {
  if (!dbFS) return Fail(cust_error::BaseNotOpened);
  if (util::NoWait()) return Fail(cust_error::Error::WouldWait());
  if (offset < BlockSize || offset % BlockSize != 0) {
    return Fail(Corrupt("invalid block offset " + std::to_string(offset)));
  }
  CacheT::Ref ref = CacheBlock->GetFree(offset);
  if (!ref.NeedsFill()) return BlockRef{ref.block(), std::move(ref)};
  uint8_t hb[blockInfoSize];
  auto r = dbFS->ReadAt(hb, offset);
  if (!r) {
    CacheBlock->Filled(ref, false);
    return Fail(r.error());
  }
  {
    std::lock_guard bl(ref.block()->mx);
    RowBlockT& b = *ref.block();
    b.SetHeader(BlockHeader::DecodeFrom(hb));
    b.Size = BlockDataSize;
    b.BlockOffset = offset;
    b.IsFull = false;
    b.NeedUpdate = false;
  }
  CacheBlock->Filled(ref, true);
  auto blk = ref.block();
  return BlockRef{std::move(blk), std::move(ref)};
}

Result<BlockRef> BlocksT::GetBlockInfoByOffset(int64_t offset, int64_t id, Access access) {
  if (isClose.load()) return Fail(cust_error::BaseNotOpened);
  if (auto last = block.Load(id)) {
    if (access == Access::kWriter) {
      if (last->BlockOffset == offset) return BlockRef{last, {}};
    } else {
      auto lk = util::LockOrTry(last->mx);
      if (!lk) return Fail(cust_error::Error::WouldWait());
      if (last->BlockOffset == offset) return BlockRef{std::make_shared<RowBlockT>(*last), {}};
    }
  }
  if (access == Access::kReader && util::NoWait()) {
    // A copy of what the cache holds, taken without a pin (whose release would wait for the
    // cache's lock); anything else would come from the file.
    std::shared_ptr<RowBlockT> copy;
    const auto got = CacheBlock->Peek(offset, [&](const RowBlockT& b) {
      if (b.Delete == 0) copy = std::make_shared<RowBlockT>(b);
    });
    if (got != CacheT::Peeked::kDone || !copy) return Fail(cust_error::Error::WouldWait());
    return BlockRef{std::move(copy), {}};
  }
  if (CacheT::Ref ref = CacheBlock->Get(offset)) {
    bool deleted;
    {
      std::lock_guard bl(ref.block()->mx);
      deleted = ref.block()->Delete != 0;
    }
    if (!deleted) {
      auto blk = ref.block();
      return BlockRef{std::move(blk), std::move(ref)};
    }
  }
  return readBlockInfoByOffset(offset);
}

Status BlocksT::GetBlockData(RowBlockT& b) {
  if (isClose.load()) return Fail(cust_error::BaseNotOpened);
  if (IsLiveLastBlock(b)) return {};  // the live last block is always loaded
  {
    std::lock_guard bl(b.mx);
    if (b.IsFull) return {};
  }
  // A copy of the last block's position takes the rows in memory, copied under the last block's
  // lock; the lock of b is not held meanwhile (lock order).
  int64_t offset, id;
  {
    std::lock_guard bl(b.mx);
    offset = b.BlockOffset;
    id = b.Id;
  }
  if (auto last = block.Load(id)) {
    std::optional<RowBlockT> copy;
    if (util::NoWait() && !LastBlockLock::HeldHere(*last)) {
      auto lk = util::LockOrTry(last->mx);
      if (!lk) return Fail(cust_error::Error::WouldWait());
      if (last->BlockOffset == offset) copy.emplace(*last);
    } else {
      WithLastBlock(*last, [&](RowBlockT& l) {
        if (l.BlockOffset == offset) copy.emplace(l);
        return 0;
      });
    }
    if (copy) {
      std::lock_guard bl(b.mx);
      b.Rows = std::move(copy->Rows);
      b.Blob = std::move(copy->Blob);
      b.Offset = copy->Offset;
      b.Min = copy->Min;
      b.Max = copy->Max;
      b.IsFull = true;
      return {};
    }
  }
  std::lock_guard bl(b.mx);
  if (b.IsFull) return {};
  if (util::NoWait()) return Fail(cust_error::Error::WouldWait());
  BlockHeader h = b.Header();
  if (!h.BodyFits(BlockDataSize)) return Fail(Corrupt("block " + std::to_string(b.BlockOffset)));
  if (!dbFS) return Fail(cust_error::BaseNotOpened);
  if (h.Class == SimpleClass) {
    std::vector<uint8_t> buf(static_cast<size_t>(h.Offset * kRowSize));
    if (!buf.empty()) {
      if (auto r = dbFS->ReadAt(buf, b.BlockOffset + blockInfoSize); !r) return Fail(r.error());
    }
    if (!RowsSound(b.BlockOffset, h, buf)) {
      return Fail(Corrupt("rows of block " + std::to_string(b.BlockOffset)));
    }
    b.DecodeRows(buf, h.Offset, BlockDataSize);
  } else {
    b.Blob.resize(static_cast<size_t>(h.Max));
    if (!b.Blob.empty()) {
      if (auto r = dbFS->ReadAt(b.Blob, b.BlockOffset + blockInfoSize); !r) {
        b.Blob.clear();
        return Fail(r.error());
      }
    }
  }
  b.IsFull = true;
  return {};
}

Result<BlockRef> BlocksT::GetPointerBlock(const RecordPointerT& p) { return PointerBlock(p, true); }

Status BlocksT::CheckPointer(const RecordPointerT& p) {
  auto ref = PointerBlock(p, false);
  if (!ref) return Fail(ref.error());
  return {};
}

Result<BlockRef> BlocksT::PointerBlock(const RecordPointerT& p, bool take) {
  if (!mapSeries) return Fail(cust_error::DataIncorrectCP);
  auto series = mapSeries->Load(p.Id);
  if (!series) return Fail(series.error());
  if (!*series) return Fail(cust_error::DataIncorrectCP);
  const uint8_t cls = (*series)->Class;
  if (p.Row < 0 || p.Row >= BlockDataSize || (cls == BlobClass && p.Row != 0)) {
    return Fail(cust_error::DataIncorrectCP);
  }
  if (p.Offset < BlockSize || p.Offset % BlockSize != 0) return Fail(cust_error::DataIncorrectCP);
  // The live last block may not have reached the file yet: it is checked where it lives.
  if (auto last = block.Load(p.Id)) {
    auto lk = util::LockOrTry(last->mx);
    if (!lk) return Fail(cust_error::Error::WouldWait());
    if (last->BlockOffset == p.Offset) {
      if (isClose.load()) return Fail(cust_error::BaseNotOpened);
      if (last->Id != p.Id || last->Delete != 0 || last->Class != cls) {
        return Fail(cust_error::DataIncorrectCP);
      }
      if (!take) return BlockRef{};
      return BlockRef{std::make_shared<RowBlockT>(*last), {}};
    }
  }
  // Any other block must lie inside the data. A no-wait read takes blocks only from memory,
  // and the block cache holds only blocks the file has.
  if (!util::NoWait()) {
    auto data = DataSize();
    if (!data) return Fail(data.error());
    if (p.Offset > *data - BlockSize) return Fail(cust_error::DataIncorrectCP);
  }
  auto ref = GetBlockInfoByOffset(p.Offset, p.Id, Access::kReader);
  if (!ref) return ref;
  bool ok;
  {
    std::lock_guard bl(ref->block->mx);
    ok = ref->block->Id == p.Id && ref->block->Delete == 0 && ref->block->Class == cls;
  }
  if (!ok) return Fail(cust_error::DataIncorrectCP);
  return ref;
}

Result<BlockHeader> BlocksT::ReadHeader(int64_t offset, int64_t id) {
  KORVALD_CHECK_MAY_WAIT("a no-wait path reads no block header from the file");
  auto ref = GetBlockInfoByOffset(offset, id, Access::kWriter);
  if (!ref) return Fail(ref.error());
  BlockHeader h = WithLastBlock(*ref->block, [](RowBlockT& b) { return b.Header(); });
  return h;
}

// ---- writing ----

Status BlocksT::UpdateBlock(RowBlockT& b) {
  KORVALD_CHECK_MAY_WAIT("a no-wait path writes no block");
  if (!dbFS) return Fail(cust_error::BaseNotOpened);
  if (b.BlockOffset < BlockSize || b.BlockOffset % BlockSize != 0) {
    return Fail(Corrupt("invalid block offset " + std::to_string(b.BlockOffset)));
  }
  bounds.Drop(b.BlockOffset);
  // One buffer a thread (the writer and auto-save write beside each other), zeroed for every
  // block: slots past a block's rows carry no bytes of another block.
  thread_local std::vector<uint8_t> buf;
  buf.assign(static_cast<size_t>(BlockSize), 0);
  b.blockInfoToCache(buf);
  b.blockDataToCache(buf);
  if (auto r = dbFS->WriteAt(buf, b.BlockOffset); !r) return Fail(r.error());
  b.Unwritten = false;
  return {};
}

Status BlocksT::WriteBlock(RowBlockT& b) {
  if (auto st = UpdateBlock(b); !st) return st;
  NoteWritten(b);
  return {};
}

void BlocksT::NoteWritten(const RowBlockT& b) {
  if (b.Delete) return;
  auto idx = mapIndexBlock->Load(b.Id);
  if (!idx) return;
  std::lock_guard il(idx->mx);
  const int64_t off = b.BlockOffset;
  if (b.Class == SimpleClass) {
    idx->Max = std::max(idx->Max, b.Max);
    idx->Min = std::min(idx->Min, b.Min);
    idx->E = off;
    if (idx->S == kNoBlock) idx->S = off;
    if (!idx->subIndex.empty()) {
      auto& s = idx->subIndex.back();
      s.Max = std::max(s.Max, b.Max);
      s.Min = std::min(s.Min, b.Min);
      s.E = off;
      if (s.S == kNoBlock) s.S = off;
    }
  } else if (b.Class == BlobClass && b.Offset != 0) {
    // An empty blob block (the chain's tail) carries no record time and widens nothing.
    const int64_t t = b.Min;
    if (t > idx->Max) {
      idx->Max = t;
      idx->E = off;
    }
    if (t < idx->Min) {
      idx->Min = t;
      idx->S = off;
    }
    if (idx->S == kNoBlock) idx->S = off;
    if (!idx->subIndex.empty()) {
      auto& s = idx->subIndex.back();
      if (t > s.Max) {
        s.Max = t;
        s.E = off;
      }
      if (t < s.Min) {
        s.Min = t;
        s.S = off;
      }
      if (s.S == kNoBlock) s.S = off;
    }
  }
}

Status BlocksT::WriteLink(int64_t at, int64_t field, int64_t value) {
  uint8_t v[8];
  util::PutI64(v, value);
  if (auto r = dbFS->WriteAt(v, at + field); !r) return Fail(r.error());
  return {};
}

Status BlocksT::SetLink(int64_t offset, int64_t id, int64_t field, int64_t value) {
  bounds.Drop(offset);
  std::shared_ptr<RowBlockT> last = block.Load(id);
  const bool isLast =
      last && WithLastBlock(*last, [&](RowBlockT& l) { return l.BlockOffset == offset; });
  // A last block the file does not hold yet takes the link in memory alone: it is written whole.
  const bool onDisk = !isLast || WithLastBlock(*last, [](RowBlockT& l) { return !l.Unwritten; });
  // A cached copy stays pinned while the link is written: a dirty one evicted meanwhile would put
  // the old link back over the new one.
  CacheT::Ref ref = isLast ? CacheT::Ref{} : CacheBlock->Get(offset);
  // The file first: a copy in memory never holds a link the file did not take.
  if (onDisk) {
    if (auto st = WriteLink(offset, field, value); !st) return st;
  }
  if (isLast) {
    WithLastBlock(*last, [&](RowBlockT& l) {
      (field == kPreviewField ? l.PreviewBlock : l.NextBlock) = value;
      l.NeedUpdate = true;
      return 0;
    });
  }
  if (ref) {
    {
      std::lock_guard bl(ref.block()->mx);
      (field == kPreviewField ? ref.block()->PreviewBlock : ref.block()->NextBlock) = value;
    }
    CacheBlock->MarkDirtyIfHeld(offset, ref.block().get());
    return {};
  }
  // No copy that can take the link: none, one a reader is loading right now (perhaps from before
  // the write), or a copy of the live last block's position, which is stale by nature (made dirty,
  // its write-back would put an old header over the last block's rows).
  CacheBlock->Drop(offset);
  return {};
}

Status BlocksT::MarkChanged(RowBlockT& b) {
  if (IsLiveLastBlock(b)) {
    WithLastBlock(b, [&](RowBlockT& l) {
      l.NeedUpdate = true;
      bounds.Drop(l.BlockOffset);  // bounds from before it became the last block, if any
      return 0;
    });
    return {};
  }
  bounds.Drop(b.BlockOffset);
  if (CacheBlock->MarkDirtyIfHeld(b.BlockOffset, &b)) return {};
  // Written around the cache: whatever the cache holds at the position is older than this block,
  // and goes before the write (a dirty copy written back after it would undo it) and after it (a
  // copy a reader loaded meanwhile from the file).
  CacheBlock->Drop(b.BlockOffset);
  int64_t at;
  {
    std::lock_guard bl(b.mx);
    at = b.BlockOffset;
    if (b.IsFull) {
      if (auto st = UpdateBlock(b); !st) return st;
    } else {
      if (at < BlockSize || at % BlockSize != 0) {
        return Fail(Corrupt("invalid block offset " + std::to_string(at)));
      }
      uint8_t hb[blockInfoSize];
      b.blockInfoToCache(hb);
      if (auto r = dbFS->WriteAt(hb, at); !r) return Fail(r.error());
    }
  }
  CacheBlock->Drop(at);
  return {};
}

Status BlocksT::WriteNow(RowBlockT& b) {
  if (IsLiveLastBlock(b)) {
    return WithLastBlock(b, [&](RowBlockT& l) -> Status {
      if (auto st = UpdateBlock(l); !st) return st;
      l.NeedUpdate = false;
      return {};
    });
  }
  const int64_t at = b.BlockOffset;  // a block's position changes only under the base write lock
  // A copy the cache holds other than this block is older: it goes before the write and after
  // it, as MarkChanged's write around the cache does.
  const bool held = CacheBlock->Holds(at, &b);
  if (!held) CacheBlock->Drop(at);
  {
    std::lock_guard bl(b.mx);
    if (auto st = UpdateBlock(b); !st) return st;
    b.NeedUpdate = false;
  }
  if (!held) CacheBlock->Drop(at);
  return {};
}

Status BlocksT::FreeBlockAt(int64_t offset) {
  if (offset < BlockSize || offset % BlockSize != 0) {
    return Fail(Corrupt("invalid block offset " + std::to_string(offset)));
  }
  uint8_t one = 1;
  bounds.Drop(offset);
  CacheBlock->Drop(offset);  // a dirty copy written back after the Delete byte would clear it
  if (auto r = dbFS->WriteAt(std::span(&one, 1), offset + kDeleteField); !r) {
    return Fail(r.error());
  }
  CacheBlock->Drop(offset);
  return DeleteBlocks->Put(offset);
}

// ---- placing ----

Result<int64_t> BlocksT::NextBlockForWrite(int64_t id, int64_t keep, bool mayRecycle) {
  if (!dbFS || isClose.load()) return Fail(cust_error::BaseNotOpened);
  {
    std::lock_guard place(placeMx_);
    if (DeleteBlocks->Check()) return DeleteBlocks->Get();
    // A torn tail is never built upon: the next block starts at a whole block. The position is
    // the data's from here on, whether or not its block has reached the file yet.
    const int64_t data = dataEnd_.load(std::memory_order_acquire);
    int64_t end = (data + BlockSize - 1) / BlockSize * BlockSize;
    if (end < BlockSize) end = BlockSize;
    if (end + BlockSize <= size) {
      dataEnd_.store(end + BlockSize, std::memory_order_release);
      return end;
    }
  }
  // Recycling changes another series' chain: only a holder of the whole base write lock may.
  if (!mayRecycle) return Fail(Error::WouldWait());
  return Recycle(id, keep);
}

Result<int64_t> BlocksT::Recycle(int64_t id, int64_t keep) {
  std::shared_ptr<BlockIndexT> victim;
  if (auto own = mapIndexBlock->Load(id)) {
    BlockIndexData d = own->Snapshot();
    if (d.S != kNoBlock && d.S != d.E && d.S != keep) victim = own;
  }
  if (!victim) {
    int64_t best = kEmptyMin;
    for (const auto& idx : mapIndexBlock->GetAll()) {
      BlockIndexData d = idx->Snapshot();
      if (d.S == kNoBlock || d.S == d.E || d.S == keep || d.RowCount < 2) continue;
      if (!victim || d.Min < best) {
        victim = idx;
        best = d.Min;
      }
    }
  }
  if (!victim) return Fail(NoRoomForRows());
  const BlockIndexData v = victim->Snapshot();

  auto first = ReadHeader(v.S, v.Id);
  if (!first) return Fail(first.error());
  // The blocks that leave the chain: the first block, and for a blob series the rest of its
  // oldest record.
  std::vector<int64_t> gone{v.S};
  int64_t next = first->NextBlock;
  int64_t rows_gone = first->Offset;
  if (first->Class == BlobClass) {
    const int64_t chunk = BlockDataSize * kRowSize;
    const int64_t n = (first->Offset + 1 + chunk - 1) / chunk;
    auto data = DataSize();
    if (!data) return Fail(data.error());
    if (n < 1 || n > *data / BlockSize) return Fail(Corrupt("block " + std::to_string(v.S)));
    for (int64_t i = 1; i < n; ++i) {
      if (next == kNoBlock) return Fail(Corrupt("record at " + std::to_string(v.S)));
      gone.push_back(next);
      auto h = ReadHeader(next, v.Id);
      if (!h) return Fail(h.error());
      next = h->NextBlock;
    }
    rows_gone = 1;
  } else if (first->Class != SimpleClass) {
    return Fail(Error::Plain("invalid series class"));
  }
  if (next == kNoBlock) return Fail(Corrupt("chain of series " + std::to_string(v.Id)));
  auto next_h = ReadHeader(next, v.Id);
  if (!next_h) return Fail(next_h.error());

  std::string name;
  if (auto s = mapSeries->Load(v.Id).value_or(std::nullopt)) name = s->Name;
  {
    std::lock_guard il(victim->mx);
    if (victim->subIndex.empty()) return Fail(Error::Plain("index broken on " + name));
  }
  // The next block becomes the first: its back-link is cleared wherever a copy of it lives.
  if (auto st = SetLink(next, v.Id, kPreviewField, kNoBlock); !st) return Fail(st.error());
  const int64_t n_gone = static_cast<int64_t>(gone.size());
  {
    std::lock_guard il(victim->mx);
    victim->RowCount -= rows_gone;
    victim->S = next;
    victim->Min = next_h->Min;
    auto& s0 = victim->subIndex.front();
    // A run made of the recycled block (blob: of its record's blocks) alone goes.
    if (s0.Count <= n_gone && victim->subIndex.size() > 1) {
      victim->subIndex.erase(victim->subIndex.begin());
    } else {
      s0.S = next;
      s0.Min = next_h->Min;
      s0.Count -= n_gone;
    }
    victim->Count -= n_gone;
  }
  CacheBlock->Drop(v.S);
  bounds.Drop(v.S);
  // The position leaves the victim's chain on disk before it is handed out, so that a write of
  // the new block cut off inside its header leaves a freed block, never a block of the victim.
  uint8_t one = 1;
  if (auto r = dbFS->WriteAt(std::span(&one, 1), v.S + kDeleteField); !r) return Fail(r.error());
  for (size_t i = 1; i < gone.size(); ++i) {
    if (auto st = FreeBlockAt(gone[i]); !st) return Fail(st.error());
  }
  if (cacheFirstBlock.Load(v.Id)) {
    cacheFirstBlock.Store(v.Id, FirstBlockInfoT{next_h->Min, next_h->Max, next});
  }
  return v.S;
}

Status BlocksT::AddBlock(RowBlockT& b, int64_t id, bool updateIndex) {
  auto off = NextBlockForWrite(b.Id);
  if (!off) return Fail(off.error());
  if (*off < BlockSize || *off % BlockSize != 0) {
    return Fail(Corrupt("invalid block offset " + std::to_string(*off)));
  }
  if (b.PreviewBlock == kNoBlock) {
    // A series' first block goes to the file at once, so that a series that took rows keeps a
    // block whatever stops the process (a later block has its predecessor on disk).
    b.BlockOffset = *off;
    if (auto st = UpdateBlock(b); !st) {
      b.BlockOffset = kNoBlock;
      GiveBack(*off);
      return st;
    }
  } else {
    if (auto st = SetLink(b.PreviewBlock, id, kNextField, *off); !st) {
      // Not linked, so not placed: the position is given back and the next placement starts
      // over.
      GiveBack(*off);
      return st;
    }
    b.Unwritten = true;
  }
  TakePosition(b, id, *off, updateIndex);
  return {};
}

void BlocksT::GiveBack(int64_t off) {
  std::lock_guard place(placeMx_);
  if (off + BlockSize == dataEnd_.load(std::memory_order_acquire)) {
    dataEnd_.store(off, std::memory_order_release);
    return;
  }
  (void)DeleteBlocks->Put(off);
}

void BlocksT::TakePosition(RowBlockT& b, int64_t id, int64_t off, bool updateIndex) {
  CacheBlock->Drop(off);  // a stale copy of what was there before
  bounds.Drop(off);
  b.BlockOffset = off;
  if (!updateIndex) return;
  auto idx = mapIndexBlock->Load(id);
  if (!idx) {
    mapIndexBlock->Store(
        id, BlockIndexT::First(id, off, b.Min, b.Max,
                               mapSeries->LoadType(id).value_or(std::nullopt).has_value(), arena_));
    return;
  }
  idx->CountAppendedBlock(off, b.Min, b.Max);
}

Status BlocksT::InsertBlock(RowBlockT& b, int64_t id) {
  KORVALD_CHECK_MAY_WAIT("a no-wait path places no block");
  std::vector<uint8_t> buf(static_cast<size_t>(BlockSize), 0);
  b.blockInfoToCache(buf);
  b.blockDataToCache(buf);
  auto off = NextBlockForWrite(b.Id);
  if (!off) return Fail(off.error());
  if (*off == b.PreviewBlock || *off == b.NextBlock) {
    // Recycling took a neighbour of the new block: linking it to itself would break the chain.
    (void)FreeBlockAt(*off);
    return Fail(NoRoomForRows());
  }
  if (auto r = dbFS->WriteAt(buf, *off); !r) {
    auto data = DataSize();
    if (data && *off + BlockSize <= *data) (void)DeleteBlocks->Put(*off);
    return Fail(r.error());
  }
  b.BlockOffset = *off;
  CacheBlock->Drop(*off);
  bounds.Drop(*off);
  if (b.PreviewBlock != kNoBlock) {
    if (auto st = SetLink(b.PreviewBlock, id, kNextField, *off); !st) return st;
  }
  if (b.NextBlock != kNoBlock) {
    if (auto st = SetLink(b.NextBlock, id, kPreviewField, *off); !st) return st;
  }
  return {};
}

Status BlocksT::EnsurePlaced(RowBlockT& b, int64_t id, bool updateIndex) {
  if (b.BlockOffset != kNoBlock) return {};
  return AddBlock(b, id, updateIndex);
}

Status BlocksT::Renew(RowBlockT& b, int64_t id, bool updateIndex, bool mayRecycle) {
  // The next block's position first, so that the full block goes to the file once, linked to it.
  // A block whose write failed is not renewed: its rows stay in memory.
  auto next = NextBlockForWrite(id, kNoBlock, mayRecycle);
  if (!next) return Fail(next.error());
  // A reader may have cached the position's header while the block was being placed; the block
  // lives in the file and the cache alone from here on.
  CacheBlock->Drop(b.BlockOffset);
  b.NextBlock = *next;
  if (auto st = UpdateBlock(b); !st) {
    b.NextBlock = kNoBlock;
    GiveBack(*next);
    return st;
  }
  CacheBlock->Drop(b.BlockOffset);
  // The written block's bounds, put once it is linked to its successor: the first aggregate
  // after an ingest finds them.
  std::optional<BlockBoundsE> written;
  if (b.Class == SimpleClass) {
    if (auto s = mapSeries->Load(id).value_or(std::nullopt)) {
      written =
          MakeBounds(s->Type, boundsOrder, b.BlockOffset, id, kNoBlock, b.PreviewBlock, b.Min,
                     b.Max, std::span<const RowT>(b.Rows.data(), static_cast<size_t>(b.Offset)));
    }
  }
  b.PreviewBlock = b.BlockOffset;
  b.BlockOffset = kNoBlock;
  b.NextBlock = kNoBlock;
  b.MakeEmpty();
  b.IsFull = true;
  b.NeedUpdate = false;
  // Nothing is written for the new block: it reaches the file whole when it is full, by
  // auto-save or at close (Flush).
  b.Unwritten = true;
  TakePosition(b, id, *next, updateIndex);
  if (written && b.PreviewBlock == written->offset) {
    written->next = b.BlockOffset;
    bounds.Put(*written);
  }
  return {};
}

Result<std::shared_ptr<RowBlockT>> BlocksT::GetLastBlockById(int64_t id, bool updateIndex) {
  if (auto b = block.Load(id)) {
    // REQUIRES: the caller holds b->mx through LastBlockLock.
    if (b->Class != SimpleClass && b->Class != BlobClass) {
      return Fail(Error::Plain("invalid series class"));
    }
    if (auto st = EnsurePlaced(*b, id, updateIndex); !st) return Fail(st.error());
    bool full = b->Class == SimpleClass ? b->Offset >= b->Size : b->Offset != 0;
    if (!full) return b;
    if (auto st = Renew(*b, id, updateIndex, true); !st) return Fail(st.error());
    return b;
  }
  if (auto s = mapSeries->Load(id).value_or(std::nullopt)) {
    auto b = RowBlockT::NewLast(id, s->Class, BlockDataSize, arena_, true);
    block.Store(id, b);
    LastBlockLock lock(*this, b);
    if (auto st = AddBlock(*b, id, updateIndex); !st) return Fail(st.error());
    return b;
  }
  if (AutoAddSeries) return AddNewBlockIndex(id, updateIndex);
  return Fail(Error::NotFound("series id '" + std::to_string(id) + "' not found"));
}

Result<std::shared_ptr<RowBlockT>> BlocksT::AddNewBlockIndex(int64_t id, bool updateIndex) {
  if (auto existing = block.Load(id)) return existing;
  uint8_t cls = SimpleClass;
  if (auto s = mapSeries->Load(id).value_or(std::nullopt)) {
    if (s->Type == STRING || s->Type == WSTRING || s->Type == BANY) cls = BlobClass;
  }
  auto b = RowBlockT::NewLast(id, cls, BlockDataSize, arena_, true);
  if (auto st = mapSeries->Store(id, cls); !st) return Fail(st.error());
  block.Store(id, b);
  LastBlockLock lock(*this, b);
  if (auto st = AddBlock(*b, id, updateIndex); !st) return Fail(st.error());
  return b;
}

void BlocksT::AddFirstBlocks(std::span<const NewSeriesT> all, std::span<Status> out) {
  // Each block goes into the last-block map once its write is done (or has failed): until then
  // nothing but this writer, which holds the base write lock whole, knows it.
  struct Placed {
    int64_t at;
    size_t k;
    std::shared_ptr<RowBlockT> b;
  };
  std::vector<Placed> placed;
  placed.reserve(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const int64_t id = all[k].id;
    out[k] = {};
    if (block.Load(id)) continue;
    auto b = RowBlockT::NewLast(id, all[k].cls, BlockDataSize, arena_, true);
    auto off = NextBlockForWrite(id);
    if (off && (*off < BlockSize || *off % BlockSize != 0)) {
      off = Fail(Corrupt("invalid block offset " + std::to_string(*off)));
    }
    if (!off) {
      out[k] = Fail(off.error());
      block.Store(id, std::move(b));
      continue;
    }
    b->BlockOffset = *off;
    placed.push_back({*off, k, std::move(b)});
  }
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& c) { return a.at < c.at; });
  std::vector<uint8_t> run;
  for (size_t k = 0; k < placed.size();) {
    size_t j = k + 1;
    while (j < placed.size() && placed[j].at == placed[j - 1].at + BlockSize &&
           (static_cast<int64_t>(j - k) + 1) * BlockSize <= kFlushWriteBytes) {
      ++j;
    }
    run.assign(static_cast<size_t>((j - k) * BlockSize), 0);
    for (size_t i = k; i < j; ++i) {
      bounds.Drop(placed[i].at);
      const std::span<uint8_t> slot(run.data() + (i - k) * BlockSize,
                                    static_cast<size_t>(BlockSize));
      placed[i].b->blockInfoToCache(slot);
      placed[i].b->blockDataToCache(slot);
    }
    auto written = dbFS->WriteAt(run, placed[k].at);
    // Not written, so not placed: the positions go back, the last one taken first.
    for (size_t i = j; !written && i-- > k;) {
      placed[i].b->BlockOffset = kNoBlock;
      GiveBack(placed[i].at);
      out[placed[i].k] = Fail(written.error());
    }
    for (size_t i = k; i < j; ++i) {
      const int64_t id = placed[i].b->Id;
      block.Store(id, placed[i].b);
      if (!written) continue;
      LastBlockLock lock(*this, placed[i].b);
      TakePosition(*placed[i].b, id, placed[i].at, true);
    }
    k = j;
  }
}

Status BlocksT::Flush() {
  // The changed last blocks in file order; neighbours go out in one write. The caller holds the
  // base write lock, so no append changes a block between its encoding and its being marked
  // clean.
  struct Dirty {
    int64_t at;
    std::shared_ptr<RowBlockT> b;
  };
  std::vector<Dirty> dirty;
  for (auto& b : block.GetAll()) {
    const int64_t at = WithLastBlock(*b, [](RowBlockT& l) {
      // Never placed: nothing on disk to update.
      return (l.NeedUpdate || l.Unwritten) && l.BlockOffset != kNoBlock ? l.BlockOffset : kNoBlock;
    });
    if (at != kNoBlock) dirty.push_back({at, std::move(b)});
  }
  std::sort(dirty.begin(), dirty.end(), [](const Dirty& a, const Dirty& c) { return a.at < c.at; });
  Status first;
  std::vector<uint8_t> run;
  for (size_t k = 0; k < dirty.size();) {
    size_t j = k + 1;
    while (j < dirty.size() && dirty[j].at == dirty[j - 1].at + BlockSize &&
           (static_cast<int64_t>(j - k) + 1) * BlockSize <= kFlushWriteBytes) {
      ++j;
    }
    Status st;
    if (dirty[k].at < BlockSize || dirty[k].at % BlockSize != 0) {
      st = Fail(Corrupt("invalid block offset " + std::to_string(dirty[k].at)));
    } else {
      run.assign(static_cast<size_t>((j - k) * BlockSize), 0);
      for (size_t i = k; i < j; ++i) {
        bounds.Drop(dirty[i].at);
        const std::span<uint8_t> slot(run.data() + (i - k) * BlockSize,
                                      static_cast<size_t>(BlockSize));
        WithLastBlock(*dirty[i].b, [&](RowBlockT& l) {
          l.blockInfoToCache(slot);
          l.blockDataToCache(slot);
          return 0;
        });
      }
      if (auto r = dbFS->WriteAt(run, dirty[k].at); !r) st = Fail(r.error());
    }
    if (st) {
      for (size_t i = k; i < j; ++i) {
        WithLastBlock(*dirty[i].b, [&](RowBlockT& l) {
          NoteWritten(l);
          l.NeedUpdate = false;
          l.Unwritten = false;
          return 0;
        });
      }
    } else if (first) {
      first = st;
    }
    k = j;
  }
  return first;
}

}  // namespace korvald::velkorn
