// ConnQuotaT: the places that connections of one kind may hold (TCP connections not logged in
// yet, web connections, websockets), counted per key (a client address, an account) and in total,
// each under a cap, so that neither one key nor all keys together hold more than their share.
//
// TryTake(key) takes a place when the key holds fewer than `per_key` places and all keys together
// fewer than `total`. At a cap it may take the place of another holder instead: a place that its
// holder has marked evictable (Slot::Evictable: a connection that waits for its client) is given
// up for the newcomer, the one marked longest ago first, of the same key at the key's cap and of
// any key at the total's. That place's eviction hook is then called once, on the thread of the
// TryTake, after the quota's lock is let go; it only starts the end of its connection (a post to
// its strand), and the place stays counted until its slot is released. When there is no such
// place TryTake takes nothing and says which cap refused. A place is a Slot, which gives it back
// when it is released or destroyed, on any thread. A key that holds nothing is forgotten, so the
// table never holds more keys than places.
//
// A place may leave its key (Slot::LeaveKey: a web connection that became a websocket, counted
// per account elsewhere): it then counts in the total only.
//
// Invariants (checked after every change in the test builds, Util/debug_check.h): the places of
// the keys and those that left their keys add up to the total held; a key holds at most
// `per_key` places besides those evicted and not yet released, and all keys together at most
// `total` besides those; every evictable place is one of its key's.
//
// Thread-safety: every member may be called from any thread; one internal lock, a leaf (the
// eviction hooks run outside it). A Slot holds its quota by shared ownership and belongs to one
// holder at a time; an eviction hook may run while or after its slot is released, so it holds
// what it touches by shared or weak ownership.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace korvald::service {

class ConnQuotaT : public std::enable_shared_from_this<ConnQuotaT> {
 public:
  enum class Refusal { kNone, kKeyFull, kTotalFull };
  using EvictFn = std::function<void()>;

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept { *this = std::move(o); }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    explicit operator bool() const { return quota_ != nullptr; }
    // Gives the place back now (nothing when it holds none).
    void Release();
    // From now on the place may be given up for a newcomer at a cap; `evict` ends its holder.
    // Marking it again renews it (it counts as marked now).
    void Evictable(EvictFn evict);
    // No longer evictable (its connection serves a request or writes a reply).
    void Busy();
    // The place counts in the total only from now on. REQUIRES: not evictable.
    void LeaveKey();

   private:
    friend class ConnQuotaT;
    Slot(std::shared_ptr<ConnQuotaT> quota, std::string key, uint64_t id)
        : quota_(std::move(quota)), key_(std::move(key)), id_(id) {}
    std::shared_ptr<ConnQuotaT> quota_;
    std::string key_;
    bool keyed_ = true;
    uint64_t id_ = 0;
    uint64_t mark_ = 0;  // when evictable, its mark (the order of marking); else 0
  };

  // REQUIRES: total >= 1, per_key >= 1.
  static std::shared_ptr<ConnQuotaT> Make(size_t total, size_t per_key);

  // A place for `key`, or an empty slot and the cap that refused it in `why`.
  Slot TryTake(std::string_view key, Refusal* why = nullptr);

  size_t Held() const;
  size_t Held(std::string_view key) const;
  size_t TotalCap() const { return total_; }
  size_t PerKeyCap() const { return per_key_; }

 private:
  struct KeyT {
    size_t held = 0;
    size_t evicted = 0;        // of `held`: given up, not yet released
    std::set<uint64_t> marks;  // the marks of its evictable places
  };
  struct CandidateT {
    uint64_t id = 0;
    std::string key;
    EvictFn evict;
  };

  ConnQuotaT(size_t total, size_t per_key) : total_(total), per_key_(per_key) {}
  void Give(Slot& slot);
  void Mark(Slot& slot, EvictFn evict);
  void Unmark(Slot& slot);
  void Unkey(Slot& slot);
  // REQUIRES: mtx_ held.
  void UnmarkLocked(Slot& slot);
  EvictFn EvictLocked(std::map<uint64_t, CandidateT>::iterator victim);
  void CheckInvariants() const;

  // Immutable after construction.
  const size_t total_;
  const size_t per_key_;

  // Guarded by mtx_.
  mutable std::mutex mtx_;
  size_t held_ = 0;
  size_t keyless_ = 0;  // of held_: places that left their keys
  uint64_t next_id_ = 0;
  uint64_t next_mark_ = 0;
  std::unordered_map<std::string, KeyT> keys_;
  std::map<uint64_t, CandidateT> evictable_;  // by mark: the longest marked first
  std::unordered_set<uint64_t> evicted_;      // ids of places given up, not yet released
};

}  // namespace korvald::service
