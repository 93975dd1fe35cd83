// CacheT: the block cache of one open base: a fixed number of slots holding copies of data-file
// blocks other than the series' last blocks, keyed by block offset, least recently used first out.
// Callers pin an entry while they use its block and release it by its handle (Ref); a changed block
// is marked dirty instead of written and reaches the file when its slot is reused or at Flush
// (header and body when the body is loaded, the 50-byte header alone otherwise).
//
// Entries are objects of their own, shared with whoever holds a Ref: a slot that is reused, or an
// offset whose copy is dropped, gets a fresh entry and a fresh RowBlockT, so a reader's block is
// never refilled or reused under it, and releasing a Ref only ever touches the entry it pinned.
// An entry handed out by GetFree is being filled by its taker; Get never returns it and other
// takers of the same offset wait for the fill and share the result (a failed fill is retried by
// the next taker).
//
// Size: at least 8 slots, so that a writer holding one pin and readers holding one each always
// leave a slot free; 0 or a negative configuration value gives 100 (CacheSizeFor).
// Waiting: GetFree waits, with the cache lock released, while every slot is pinned. A caller must
// never wait there holding a pin it could release first: chain walkers release each entry before
// they take the next one.
// Thread-safety: all operations take the cache lock; block contents are guarded by each block's
// own `mx`. Lock order: cache lock, then a block's mx; no caller holds a cached block's mx while it
// calls into the cache. Owns no on-disk format (it writes blocks as block_format.h lays them out).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Velkorn/row_block.h"
#include "base_fs/fs.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

int64_t CacheSizeFor(int64_t read_cache_size);

class CacheT : public std::enable_shared_from_this<CacheT> {
 public:
  struct Entry {  // one cached copy (CacheBlockT)
    std::shared_ptr<RowBlockT> block;
    std::shared_ptr<base_fs::FS> blockDB;
    int64_t offset = 0;
    std::atomic<int32_t> pined{0};
    bool IsInit = false;   // guarded by the cache lock
    bool filling = false;  // guarded by the cache lock
    bool dropped = false;  // guarded by the cache lock: dropped while being filled
  };

  // A pinned entry; releases its pin when destroyed or by Release(). Move-only.
  class Ref {
   public:
    Ref() = default;
    Ref(Ref&& o) noexcept { *this = std::move(o); }
    Ref& operator=(Ref&& o) noexcept;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Release(); }
    explicit operator bool() const { return entry_ != nullptr; }
    const std::shared_ptr<RowBlockT>& block() const { return entry_->block; }
    // True when the taker must fill the block and then call CacheT::Filled.
    bool NeedsFill() const { return needs_fill_; }
    void Release();

   private:
    friend class CacheT;
    std::shared_ptr<CacheT> cache_;
    std::shared_ptr<Entry> entry_;
    bool needs_fill_ = false;
  };

  static std::shared_ptr<CacheT> Make(int64_t slots, int64_t block_size);

  void SetFS(std::shared_ptr<base_fs::FS> fs);
  // The initialised entry of an offset, pinned and made newest; empty when there is none.
  Ref Get(int64_t offset);
  // What Peek found.
  enum class Peeked { kDone, kAbsent, kBusy };
  // Runs fn(block) on the initialised entry of an offset under the cache lock and the block's mx,
  // both taken only when free at once, without pinning the entry or making it newest: kBusy when
  // either lock is held, kAbsent when the cache holds no initialised entry there. For reads that
  // must not wait (Util/no_wait.h); fn must not call into the cache.
  template <typename Fn>
  Peeked Peek(int64_t offset, Fn&& fn) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk) return Peeked::kBusy;
    auto it = MapBlocks.find(offset);
    if (it == MapBlocks.end()) return Peeked::kAbsent;
    const auto& e = Blocks[static_cast<size_t>(it->second)].entry;
    if (!e || !e->IsInit) return Peeked::kAbsent;
    std::unique_lock bl(e->block->mx, std::try_to_lock);
    if (!bl) return Peeked::kBusy;
    fn(static_cast<const RowBlockT&>(*e->block));
    return Peeked::kDone;
  }
  // A pinned entry for the offset: a fresh one to fill (NeedsFill), or the entry another taker has
  // just filled. Waits while every slot is pinned.
  Ref GetFree(int64_t offset);
  // Ends the fill of an entry from GetFree: ok publishes it to Get, unless the offset was dropped
  // meanwhile (the taker keeps its block); otherwise it stays unfound and the Ref is released.
  void Filled(Ref& ref, bool ok);
  // Releases a pin; true when the entry still had one.
  bool Put(Ref& ref);
  // Marks the block of an initialised entry changed (dirty).
  void SetUpdate(int64_t offset);
  // Marks `block` dirty when the cache holds this very block at `offset`; false otherwise.
  // REQUIRES: the caller does not hold block->mx.
  bool MarkDirtyIfHeld(int64_t offset, const RowBlockT* block);
  // Whether the cache holds this very block, initialised, at `offset`.
  bool Holds(int64_t offset, const RowBlockT* block);
  // Drops the copy of an offset: its entry becomes not initialised and clean (the block is freed,
  // recycled, replaced or written around the cache). An entry being filled right now is never
  // published: its taker may have read the block before the change. Holders keep their object.
  void Drop(int64_t offset);
  // Writes back every dirty entry and empties the cache; the first write error is returned.
  cust_error::Status Flush();
  int64_t Size() const { return size_; }

  int64_t TEST_Pins(int64_t offset);
  int64_t TEST_Writes() const { return writes_.load(); }
  // Callers of GetFree waiting right now (for a free slot or for another taker's fill); a
  // caller counted here has released the cache lock.
  int64_t TEST_Waiters();

 private:
  struct Slot {
    int next = -1;     // older neighbour
    int preview = -1;  // newer neighbour
    std::shared_ptr<Entry> entry;
  };

  CacheT(int64_t slots, int64_t block_size);
  std::shared_ptr<Entry> NewEntryLocked(int64_t offset);
  cust_error::Status FlushBlockLocked(Entry& e);  // REQUIRES: mu_ held
  void UpLocked(int slot);
  void UnlinkLocked(int slot);
  void PushFrontLocked(int slot);
  Ref MakeRef(std::shared_ptr<Entry> e, bool needs_fill);

  const int64_t size_;
  const int64_t block_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> Blocks;                    // guarded by mu_
  std::unordered_map<int64_t, int> MapBlocks;  // guarded by mu_
  int start = -1;                              // guarded by mu_
  int end = -1;                                // guarded by mu_
  std::shared_ptr<base_fs::FS> dbFS;           // guarded by mu_
  int64_t waiting_ = 0;                        // guarded by mu_
  std::atomic<int64_t> writes_{0};
};

}  // namespace korvald::velkorn
