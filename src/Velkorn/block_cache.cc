/*
 * Keeps a fixed array of slots, each holding a shared Entry with a RowBlockT copy of a file block.
 * MapBlocks indexes the slots by offset, and a doubly linked list of slot indices orders them by
 * use, with start the newest and end the oldest. GetFree hands out entries to fill, Filled
 * publishes them to Get, and each Ref returns its pin through Put, which wakes waiters on cv_.
 * Reusing a slot, or Flush, writes dirty blocks back through FlushBlockLocked. List, map and entry
 * flags change only under mu_, and a block's mx is taken after mu_.
 */
#include "Velkorn/block_cache.h"

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/logger/logger.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

// Maps the configured size to a slot count: 0 or negative gives 100, 1 to 7 is raised to 8 (e.g. 3
// gives 8), and larger values are kept (e.g. 50 stays 50).
int64_t CacheSizeFor(int64_t read_cache_size) {
  if (read_cache_size <= 0) return 100;
  return read_cache_size < 8 ? 8 : read_cache_size;
}

// Returns this Ref's own pin first, then takes over the other's entry and fill duty. The other Ref
// is left empty, so its destructor returns no pin and does not reset filling.
CacheT::Ref& CacheT::Ref::operator=(Ref&& o) noexcept {
  if (this != &o) {
    Release();
    cache_ = std::move(o.cache_);
    entry_ = std::move(o.entry_);
    needs_fill_ = o.needs_fill_;
    o.needs_fill_ = false;
  }
  return *this;
}

// Put runs before the pointers are reset because it needs the entry and, while needs_fill_ is set,
// clears filling so the next taker can fill the entry. A second call finds entry_ empty and does
// nothing.
void CacheT::Ref::Release() {
  if (entry_ && cache_) cache_->Put(*this);
  cache_.reset();
  entry_.reset();
  needs_fill_ = false;
}

// The constructor is private, so every cache lives in a shared_ptr, which shared_from_this in
// MakeRef relies on.
std::shared_ptr<CacheT> CacheT::Make(int64_t slots, int64_t block_size) {
  return std::shared_ptr<CacheT>(new CacheT(slots, block_size));
}

CacheT::CacheT(int64_t slots, int64_t block_size)
    : size_(slots < 1 ? 1 : slots), block_size_(block_size) {
  // Every slot starts unlinked (-1 neighbours) and holds no entry.
  Blocks.resize(static_cast<size_t>(size_));
}

void CacheT::SetFS(std::shared_ptr<base_fs::FS> fs) {
  std::lock_guard lk(mu_);
  dbFS = std::move(fs);
}

// The pin is raised before the caller can release the cache lock, so eviction never sees the entry
// unpinned. The Ref also holds the cache, keeping it alive while any pin remains.
CacheT::Ref CacheT::MakeRef(std::shared_ptr<Entry> e, bool needs_fill) {
  e->pined.fetch_add(1);
  Ref r;
  r.cache_ = shared_from_this();
  r.entry_ = std::move(e);
  r.needs_fill_ = needs_fill;
  return r;
}

// A new entry starts filling and not initialised, with an empty block, so Get skips it until
// Filled. It records the current file, which write-back prefers over a file set later.
std::shared_ptr<CacheT::Entry> CacheT::NewEntryLocked(int64_t offset) {
  auto e = std::make_shared<Entry>();
  e->block = std::make_shared<RowBlockT>();
  e->blockDB = dbFS;
  e->offset = offset;
  e->filling = true;
  return e;
}

// Patches both neighbours and moves start or end when the slot sat at either end of the list.
void CacheT::UnlinkLocked(int s) {
  Slot& sl = Blocks[static_cast<size_t>(s)];
  if (sl.preview >= 0) Blocks[static_cast<size_t>(sl.preview)].next = sl.next;
  if (sl.next >= 0) Blocks[static_cast<size_t>(sl.next)].preview = sl.preview;
  if (start == s) start = sl.next;
  if (end == s) end = sl.preview;
  sl.next = sl.preview = -1;
}

// Makes the slot newest; on an empty list (end -1) it also becomes the oldest.
void CacheT::PushFrontLocked(int s) {
  Slot& sl = Blocks[static_cast<size_t>(s)];
  sl.preview = -1;
  sl.next = start;
  if (start >= 0) Blocks[static_cast<size_t>(start)].preview = s;
  start = s;
  if (end < 0) end = s;
}

void CacheT::UpLocked(int s) {
  if (start == s) return;
  UnlinkLocked(s);
  PushFrontLocked(s);
}

// Only published entries are found. One that is still filling, failed, dropped or written back has
// IsInit false and gives an empty Ref.
CacheT::Ref CacheT::Get(int64_t offset) {
  KORVALD_CHECK_MAY_WAIT("a no-wait path pins no cached block (its release waits for the cache)");
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  if (it == MapBlocks.end()) return {};
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  if (!e || !e->IsInit) return {};
  UpLocked(it->second);
  return MakeRef(e, false);
}

CacheT::Ref CacheT::GetFree(int64_t offset) {
  KORVALD_CHECK_MAY_WAIT("a no-wait path pins no cached block (its release waits for the cache)");
  std::unique_lock lk(mu_);
  // Each wait releases mu_, so the map may change meanwhile; every pass therefore starts again
  // from the lookup.
  for (;;) {
    if (auto it = MapBlocks.find(offset); it != MapBlocks.end()) {
      int s = it->second;
      std::shared_ptr<Entry> e = Blocks[static_cast<size_t>(s)].entry;
      if (e && e->filling) {
        // Another taker reads this block right now: share its result.
        ++waiting_;
        // Waits on this very entry, held alive by e. Afterwards the loop either shares the result
        // or, after a failed fill, takes the entry over to fill it.
        cv_.wait(lk, [&] { return !e->filling; });
        --waiting_;
        continue;
      }
      if (e && e->IsInit) {
        // A block marked deleted in memory is not shared: its dirty state is written back and the
        // slot gets a fresh entry to fill.
        bool deleted;
        {
          std::lock_guard bl(e->block->mx);
          deleted = e->block->Delete != 0;
        }
        if (!deleted) {
          UpLocked(s);
          return MakeRef(e, false);
        }
        (void)FlushBlockLocked(*e);
      }
      // Reached when the entry is neither filling nor published. The slot keeps its map key and
      // list place but gets a fresh entry; any holders of the old one keep their object.
      auto ne = NewEntryLocked(offset);
      Blocks[static_cast<size_t>(s)].entry = ne;
      return MakeRef(ne, true);
    }
    // Slots are taken in index order until the map is full, so the map's size is the next unused
    // index (e.g. 3 offsets held means slot 3 is free).
    if (static_cast<int64_t>(MapBlocks.size()) < size_) {
      int s = static_cast<int>(MapBlocks.size());
      auto ne = NewEntryLocked(offset);
      Blocks[static_cast<size_t>(s)].entry = ne;
      PushFrontLocked(s);
      MapBlocks[offset] = s;
      return MakeRef(ne, true);
    }
    int victim = -1;
    // Scans from the oldest slot toward the newest and takes the first entry that is neither
    // pinned nor filling.
    for (int s = end; s >= 0; s = Blocks[static_cast<size_t>(s)].preview) {
      const auto& e = Blocks[static_cast<size_t>(s)].entry;
      if (!e || (e->pined.load() == 0 && !e->filling)) {
        victim = s;
        break;
      }
    }
    // Every slot is pinned or filling: waits for any Put or Filled notification, then retries the
    // whole lookup.
    if (victim < 0) {
      if (size_ == 1) LOG_ERROR("проблемы с кешем");
      ++waiting_;
      cv_.wait(lk);
      --waiting_;
      continue;
    }
    Slot& sl = Blocks[static_cast<size_t>(victim)];
    if (sl.entry) {
      // The old offset leaves the map, its dirty block is written back, and its body bytes are
      // released.
      MapBlocks.erase(sl.entry->offset);
      (void)FlushBlockLocked(*sl.entry);
      std::lock_guard bl(sl.entry->block->mx);
      sl.entry->block->Blob.clear();
      sl.entry->block->Blob.shrink_to_fit();
    }
    MapBlocks[offset] = victim;
    auto ne = NewEntryLocked(offset);
    sl.entry = ne;
    UpLocked(victim);
    return MakeRef(ne, true);
  }
}

// Clears filling and sets IsInit under mu_, then wakes both fill waiters and free-slot waiters. A
// dropped entry stays unpublished even when the fill succeeds. On failure the taker's pin is
// returned here and the entry is left for the next taker to refill.
void CacheT::Filled(Ref& ref, bool ok) {
  if (!ref) return;
  {
    std::lock_guard lk(mu_);
    ref.entry_->filling = false;
    ref.entry_->IsInit = ok && !ref.entry_->dropped;
    ref.needs_fill_ = false;
  }
  cv_.notify_all();
  if (!ok) ref.Release();
}

// Returns false when the count is already 0, so an extra release never drives it negative. The
// count changes under mu_, so it agrees with GetFree's eviction scan.
bool CacheT::Put(Ref& ref) {
  if (!ref.entry_) return false;
  bool had;
  {
    std::lock_guard lk(mu_);
    if (ref.needs_fill_) {
      // Released without a fill: let the next taker fill it.
      ref.entry_->filling = false;
      ref.needs_fill_ = false;
    }
    int32_t p = ref.entry_->pined.load();
    had = p > 0;
    if (had) ref.entry_->pined.store(p - 1);
  }
  cv_.notify_all();
  return had;
}

void CacheT::SetUpdate(int64_t offset) {
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  if (it == MapBlocks.end()) return;
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  if (!e || !e->IsInit) return;
  std::lock_guard bl(e->block->mx);
  e->block->NeedUpdate = true;
}

// Compares block identity, so a block from a replaced entry never dirties the newer copy.
bool CacheT::MarkDirtyIfHeld(int64_t offset, const RowBlockT* block) {
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  if (it == MapBlocks.end()) return false;
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  if (!e || !e->IsInit || e->block.get() != block) return false;
  std::lock_guard bl(e->block->mx);
  e->block->NeedUpdate = true;
  return true;
}

bool CacheT::Holds(int64_t offset, const RowBlockT* block) {
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  if (it == MapBlocks.end()) return false;
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  return e && e->IsInit && e->block.get() == block;
}

// A filling entry is only flagged, so Filled will not publish it. Otherwise the entry is
// unpublished at once and cleaned, so nothing of it is written back.
void CacheT::Drop(int64_t offset) {
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  if (it == MapBlocks.end()) return;
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  if (!e) return;
  if (e->filling) {
    // The taker may have read the file before the change that drops the copy.
    e->dropped = true;
    return;
  }
  e->IsInit = false;
  std::lock_guard bl(e->block->mx);
  e->block->NeedUpdate = false;
  e->block->Blob.clear();
}

// Writes the 50-byte header alone, or the whole block_size_ bytes when the body is loaded
// (IsFull). A clean or unpublished entry writes nothing. Either way the entry ends unpublished and
// clean, even when the write fails.
Status CacheT::FlushBlockLocked(Entry& e) {
  Status st;
  std::vector<uint8_t> buf;
  {
    std::lock_guard bl(e.block->mx);
    RowBlockT& b = *e.block;
    if (e.IsInit && b.NeedUpdate) {
      buf.assign(static_cast<size_t>(b.IsFull ? block_size_ : blockInfoSize), 0);
      b.blockInfoToCache(buf);
      if (b.IsFull) b.blockDataToCache(buf);
    }
    b.NeedUpdate = false;
  }
  e.IsInit = false;
  if (buf.empty()) return st;
  auto fs = e.blockDB ? e.blockDB : dbFS;
  if (!fs) {
    LOG_ERROR("invalid base state");
    return Fail(Error::Plain("invalid base state"));
  }
  // Counts attempts, including failing ones.
  writes_.fetch_add(1);
  if (auto w = fs->WriteAt(buf, e.offset); !w) {
    LOG_ERROR("block cache: write-back of block", e.offset, "failed:", w.error().Message());
    return Fail(w.error());
  }
  return st;
}

Status CacheT::Flush() {
  std::lock_guard lk(mu_);
  Status first;
  for (auto& sl : Blocks) {
    if (!sl.entry) continue;
    // An entry being filled leaves its slot without a write-back; its taker keeps the entry.
    if (!sl.entry->filling) {
      auto st = FlushBlockLocked(*sl.entry);
      if (!st && first) first = st;
      std::lock_guard bl(sl.entry->block->mx);
      sl.entry->block->Blob.clear();
    }
    sl.entry.reset();
    sl.next = sl.preview = -1;
  }
  // With the map empty, GetFree takes slots from index 0 again.
  start = end = -1;
  MapBlocks.clear();
  return first;
}

int64_t CacheT::TEST_Pins(int64_t offset) {
  std::lock_guard lk(mu_);
  auto it = MapBlocks.find(offset);
  // Returns -1 for an offset that is not in the map.
  if (it == MapBlocks.end()) return -1;
  auto& e = Blocks[static_cast<size_t>(it->second)].entry;
  return e ? e->pined.load() : -1;
}

int64_t CacheT::TEST_Waiters() {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace korvald::velkorn
