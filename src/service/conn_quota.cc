/*
 * Counts connection places against a total cap and a cap per key. When a cap is reached, it evicts
 * a place its holder marked evictable instead of refusing. TryTake hands out a Slot that holds the
 * quota by shared_ptr; the Slot's Evictable, Busy, LeaveKey and Release call Mark, Unmark, Unkey
 * and Give under the one mutex. Evicted places stay counted until their slot gives them back,
 * recorded in evicted_ so the caps still bound the places kept. CheckInvariants verifies these
 * counts in debug-check builds.
 */
#include "service/conn_quota.h"

#include <algorithm>

#include "Velkorn/Util/debug_check.h"

namespace korvald::service {

// Moving onto a live slot first gives back its own place; the source is emptied so its later
// Release does nothing.
ConnQuotaT::Slot& ConnQuotaT::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    quota_ = std::move(o.quota_);
    key_ = std::move(o.key_);
    keyed_ = o.keyed_;
    id_ = o.id_;
    mark_ = o.mark_;
    o.quota_.reset();
    o.mark_ = 0;
  }
  return *this;
}

void ConnQuotaT::Slot::Release() {
  if (!quota_) return;
  // quota_ is cleared before Give, so a second Release returns at once.
  std::shared_ptr<ConnQuotaT> q = std::move(quota_);
  quota_.reset();
  q->Give(*this);
}

void ConnQuotaT::Slot::Evictable(EvictFn evict) {
  if (quota_) quota_->Mark(*this, std::move(evict));
}

void ConnQuotaT::Slot::Busy() {
  if (quota_ && mark_ != 0) quota_->Unmark(*this);
}

void ConnQuotaT::Slot::LeaveKey() {
  if (quota_ && keyed_) quota_->Unkey(*this);
}

std::shared_ptr<ConnQuotaT> ConnQuotaT::Make(size_t total, size_t per_key) {
  // Caps of 0 become 1, so at least one place can always be taken.
  return std::shared_ptr<ConnQuotaT>(
      new ConnQuotaT(std::max<size_t>(total, 1), std::max<size_t>(per_key, 1)));
}

// The victim leaves the candidates but keeps its counted place until its slot calls Give; the
// callback is returned to run after the lock is dropped.
ConnQuotaT::EvictFn ConnQuotaT::EvictLocked(std::map<uint64_t, CandidateT>::iterator victim) {
  KeyT& k = keys_.at(victim->second.key);
  k.marks.erase(victim->first);
  ++k.evicted;
  evicted_.insert(victim->second.id);
  EvictFn evict = std::move(victim->second.evict);
  evictable_.erase(victim);
  return evict;
}

ConnQuotaT::Slot ConnQuotaT::TryTake(std::string_view key, Refusal* why) {
  Refusal refusal = Refusal::kNone;
  EvictFn evict;
  uint64_t id = 0;
  {
    std::lock_guard lk(mtx_);
    auto it = keys_.find(std::string(key));
    // A full key evicts one of its own marked places, never another key's: with per_key 2 and key
    // "a" holding 2, one of them marked, the new place is counted anyway, so held becomes 3 with
    // evicted 1, within per_key plus evicted.
    if (it != keys_.end() && it->second.held >= per_key_) {
      if (it->second.marks.empty()) {
        refusal = Refusal::kKeyFull;
      } else {
        evict = EvictLocked(evictable_.find(*it->second.marks.begin()));
      }
    } else if (held_ >= total_) {
      if (evictable_.empty()) {
        refusal = Refusal::kTotalFull;
      } else {
        evict = EvictLocked(evictable_.begin());
      }
    }
    if (refusal == Refusal::kNone) {
      if (it == keys_.end()) it = keys_.try_emplace(std::string(key)).first;
      ++it->second.held;
      ++held_;
      id = ++next_id_;
    }
    CheckInvariants();
  }
  if (why) *why = refusal;
  // The callback runs after mtx_ is released, so a callback that gives a place back does not lock
  // mtx_ while it is held.
  if (evict) evict();
  if (refusal != Refusal::kNone) return Slot();
  return Slot(shared_from_this(), std::string(key), id);
}

void ConnQuotaT::UnmarkLocked(Slot& slot) {
  if (slot.mark_ == 0) return;
  // A place given up meanwhile is no longer among the candidates.
  if (evictable_.erase(slot.mark_) > 0) keys_.at(slot.key_).marks.erase(slot.mark_);
  slot.mark_ = 0;
}

void ConnQuotaT::Mark(Slot& slot, EvictFn evict) {
  std::lock_guard lk(mtx_);
  UnmarkLocked(slot);
  // Neither a place already given up nor one without a key is a candidate.
  if (!slot.keyed_ || evicted_.contains(slot.id_)) return;
  // Each mark gets a new, higher number, so marking a slot again puts it behind every earlier
  // candidate.
  slot.mark_ = ++next_mark_;
  evictable_.emplace(slot.mark_, CandidateT{slot.id_, slot.key_, std::move(evict)});
  keys_.at(slot.key_).marks.insert(slot.mark_);
  CheckInvariants();
}

void ConnQuotaT::Unmark(Slot& slot) {
  std::lock_guard lk(mtx_);
  UnmarkLocked(slot);
  CheckInvariants();
}

void ConnQuotaT::Unkey(Slot& slot) {
  std::lock_guard lk(mtx_);
  UnmarkLocked(slot);
  auto it = keys_.find(slot.key_);
  KORVALD_DCHECK(it != keys_.end() && it->second.held > 0, "a keyed place is in its key's count");
  if (it != keys_.end()) {
    // The place moves from the key's count to keyless_, and held_ stays the same; an evicted id
    // stays in evicted_ until Give.
    if (evicted_.contains(slot.id_)) --it->second.evicted;
    if (--it->second.held == 0) keys_.erase(it);
  }
  slot.keyed_ = false;
  ++keyless_;
  CheckInvariants();
}

void ConnQuotaT::Give(Slot& slot) {
  std::lock_guard lk(mtx_);
  UnmarkLocked(slot);
  // Giving back clears the evicted record, so the id no longer counts against the caps.
  const bool was_evicted = evicted_.erase(slot.id_) > 0;
  // A slot gives back only the place it took: its key is there with at least one place.
  KORVALD_DCHECK(held_ > 0, "a slot gives back a place it holds");
  // Without debug checks, this guard keeps held_ from wrapping below zero.
  if (held_ == 0) return;
  if (slot.keyed_) {
    auto it = keys_.find(slot.key_);
    KORVALD_DCHECK(it != keys_.end() && it->second.held > 0, "a keyed place is in its key's count");
    if (it == keys_.end()) return;
    if (was_evicted) --it->second.evicted;
    if (--it->second.held == 0) keys_.erase(it);
  } else {
    --keyless_;
  }
  --held_;
  CheckInvariants();
}

size_t ConnQuotaT::Held() const {
  std::lock_guard lk(mtx_);
  return held_;
}

size_t ConnQuotaT::Held(std::string_view key) const {
  std::lock_guard lk(mtx_);
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? 0 : it->second.held;
}

void ConnQuotaT::CheckInvariants() const {
#if KORVALD_DEBUG_CHECKS_ON
  size_t sum = keyless_, marks = 0;
  for (const auto& [key, k] : keys_) {
    KORVALD_DCHECK(k.held > 0 && k.evicted <= k.held, "a key holds a place, some given up");
    KORVALD_DCHECK(k.held <= per_key_ + k.evicted, "a key holds at most per_key places kept");
    for (uint64_t m : k.marks) {
      auto c = evictable_.find(m);
      KORVALD_DCHECK(c != evictable_.end() && c->second.key == key, "a mark is its key's");
    }
    marks += k.marks.size();
    sum += k.held;
  }
  KORVALD_DCHECK(sum == held_, "the keys' places and the keyless ones add up to the total");
  KORVALD_DCHECK(marks == evictable_.size(), "every evictable place is one of its key's");
  KORVALD_DCHECK(held_ <= total_ + evicted_.size(), "the total holds at most total places kept");
#endif
}

}  // namespace korvald::service
