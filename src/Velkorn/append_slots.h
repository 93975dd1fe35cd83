// AppendSlotsT: what the batch append of one open base keeps per series between rows and between
// batches: the series' last block and block index as the block layer's maps held them, and the
// series' own retention type as the catalogue held it, each with the change stamp
// (change_stamp.h) under which it was taken. A slot is a hint, never the truth: the writer checks
// the stamps before it trusts a slot, and reads every field of the block and the index under
// their own locks. Holds nothing on disk.
//
// Lookup: the engine's flat id table (id_table.h) names each series' place in a vector of slots;
// a slot keeps its place until Clear.
//
// Thread-safety: an AppendSlotsT has none of its own; the engine keeps them in AppendStripesT,
// whose stripes a batch takes one at a time under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/Util/thread_slot.h"
#include "Velkorn/block_index.h"
#include "Velkorn/id_table.h"
#include "Velkorn/prefetch.h"
#include "Velkorn/row_block.h"

namespace korvald::velkorn {

// One cache line. The block and the index are the maps' own objects, not held: a slot is used only
// while the maps' stamps are those it was taken under (and the base write lock held), and the
// maps keep every object they hold alive.
struct alignas(64) AppendSlotT {
  int64_t id = 0;
  uint64_t resolved = 0;  // the slots' generation in which last and index were taken
  uint64_t batch = 0;     // the batch whose hand-over list holds this series at `handed`
  uint32_t handed = 0;
  int32_t ownLoop = -1;  // the series' own looping type; -1: no catalogue record
  // Both null while the series has no last block or no index (the row takes the full path).
  RowBlockT* last = nullptr;
  BlockIndexT* index = nullptr;
  uint64_t loopStamp = 0;  // the catalogue stamp under which ownLoop was read; 0: never read
  // Where the series' next row lay after its last append: an address for the prefetch of a
  // later row alone (it may be stale by then), never read through.
  const void* nextRowHint = nullptr;
};
static_assert(sizeof(AppendSlotT) == 64);

// The hand-over list position of a series whose rows need no retention hand-over.
inline constexpr uint32_t kNotHanded = ~uint32_t{0};

class AppendSlotsT {
 public:
  // The slot of `id`, or null.
  AppendSlotT* Find(int64_t id) {
    const auto* e = table_.Find(id);
    return e ? &slots_[e->slot] : nullptr;
  }
  // Prefetches of what a row of series `id` will touch, in three steps a few rows apart (in this
  // order, each a few rows before the next): the table entry, the slot, then the series' last
  // block and index through the slot. The entry where a lookup of `id` starts may be another
  // series': a prefetch is a hint.
  void PrefetchEntry(int64_t id) const {
    if (const auto* e = table_.Home(id)) PrefetchLine(e);
  }
  void PrefetchSlot(int64_t id) const {
    const auto* e = table_.Home(id);
    if (!e || !e->used) return;
    const AppendSlotT* s = &slots_[e->slot];
    PrefetchLine(s);
    PrefetchLine(reinterpret_cast<const char*>(s) + 64);
  }
  void PrefetchSeries(int64_t id) const {
    const auto* e = table_.Home(id);
    if (!e || !e->used || e->id != id) return;
    const AppendSlotT& s = slots_[e->slot];
    if (!s.last) return;
    // An append writes the first two lines of the block and of the index (row_block.h,
    // block_index.h) and the row's slot.
    const char* b = reinterpret_cast<const char*>(s.last);
    PrefetchLineForWrite(b);
    PrefetchLineForWrite(b + 64);
    const char* x = reinterpret_cast<const char*>(s.index);
    PrefetchLineForWrite(x);
    PrefetchLineForWrite(x + 64);
    if (s.nextRowHint) PrefetchLineForWrite(s.nextRowHint);
  }
  // A new slot for `id`, room made at the first for `expected` slots. REQUIRES: Find(id) is null.
  AppendSlotT& Add(int64_t id, size_t expected) {
    if (slots_.empty() && slots_.capacity() < expected) slots_.reserve(expected);
    if (table_.Size() == 0) table_.Reserve(expected);
    const auto k = static_cast<uint32_t>(slots_.size());
    slots_.push_back(AppendSlotT{});
    slots_.back().id = id;
    table_.Set(id, k, nullptr);
    return slots_.back();
  }
  void Clear() {
    slots_.clear();
    table_.ClearKeepingRoom();
  }
  size_t Size() const { return slots_.size(); }

  // Stamps of the block layer's maps under which the slots were taken.
  uint64_t lastStamp = 0;
  uint64_t indexStamp = 0;
  // Raised when a map changed in the middle of a batch: slots of an older generation are taken
  // again before use.
  uint64_t generation = 1;
  uint64_t batches = 0;  // batches begun, the current one included

 private:
  std::vector<AppendSlotT> slots_;
  IdTableT<void> table_;  // series id -> its place in slots_
};

// The slots of one open base in stripes, so that batches that hold the base write lock shared
// run beside each other, each with slots of its own. A thread keeps to one stripe while it can
// (its series stay in one table): a batch takes the stripe of its thread when free, else any free
// one, else (when it may wait) waits for its own. A series may so have a slot in several stripes;
// each is checked against the maps' stamps on its own.
class AppendStripesT {
 public:
  static constexpr size_t kStripes = 16;

  // A stripe for one batch, held while the lock is; `slots` names its table. Inside a no-wait
  // scope (Util/no_wait.h) the lock may come back not owned (every stripe taken).
  std::unique_lock<std::mutex> Take(AppendSlotsT*& slots) {
    const size_t own = util::ThreadSlot(kStripes);
    for (size_t k = 0; k < kStripes; ++k) {
      Stripe& s = stripes_[(own + k) % kStripes];
      std::unique_lock lk(s.mx, std::try_to_lock);
      if (lk.owns_lock()) {
        slots = &s.slots;
        return lk;
      }
    }
    if (util::NoWait()) return {};
    Stripe& s = stripes_[own];
    slots = &s.slots;
    return std::unique_lock(s.mx);
  }

  // Empties every stripe.
  void Clear() {
    for (Stripe& s : stripes_) {
      std::lock_guard lk(s.mx);
      s.slots.Clear();
    }
  }

 private:
  struct alignas(64) Stripe {
    std::mutex mx;
    AppendSlotsT slots;  // guarded by mx
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace korvald::velkorn
