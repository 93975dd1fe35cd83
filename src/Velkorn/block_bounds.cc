/*
 * Builds and keeps in-memory bound entries for data blocks. BoundKindOf decides which series types
 * get bounds. FindBoundRows scans a block's rows for the first row of its smallest and of its
 * greatest value that beat the type's start values. MakeBounds combines those rows with the
 * block's header fields into one entry. BlockBoundsT stores entries in a slot vector found by
 * offset through an int-to-int map, reusing dropped slots and, once full, replacing slots in turn;
 * Find takes its lock shared, while Put, Drop and Clear take it exclusively.
 */
#include "Velkorn/block_bounds.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "Velkorn/Util/big_endian.h"
#include "tamv-convert/type_codes.h"

namespace korvald::velkorn {

// Only the three 8-byte types get a kind; any other type gives kNone, so FindBoundRows returns no
// rows and MakeBounds returns none.
BoundKind BoundKindOf(int64_t type) {
  switch (type) {
    case tamv_types::LINT:
      return BoundKind::kI64;
    case tamv_types::ULINT:
      return BoundKind::kU64;
    case tamv_types::LREAL:
      return BoundKind::kF64;
    default:
      return BoundKind::kNone;
  }
}

namespace {

// The start values and the comparisons of the Min and Max calculators' typed paths.
template <typename T>
BoundRows Find(std::span<const RowT> rows, bool big, T lo, T hi) {
  BoundRows out;
  const int64_t n = static_cast<int64_t>(rows.size());
  for (int64_t k = 0; k < n; ++k) {
    const RowT& r = rows[static_cast<size_t>(k)];
    uint64_t w = util::GetU64(r.Val.data());
    // For any stored order other than big-endian, the eight bytes replace the big-endian read as
    // they lie, in the host's order.
    if (!big) std::memcpy(&w, r.Val.data(), sizeof w);  // the host's order
    const T v = std::bit_cast<T>(w);
    // Strict comparisons keep the first row of a tied extreme, and a NaN compares false both ways,
    // so it never moves lo or hi; values 3, 1, 1 give lo at k=1, not k=2.
    if (v < lo) {
      lo = v;
      out.lo = k;
    }
    if (v > hi) {
      hi = v;
      out.hi = k;
    }
  }
  return out;
}

// The calculators' start values of a type whose kind is T: the minimum starts from the largest
// value, the maximum from the smallest.
template <typename T>
struct Starts {
  // The minimum's start is the type's maximum and the maximum's start its minimum; ok stays false
  // when either is missing or of another alternative, and FindAs then reports no bound rows.
  explicit Starts(int64_t type) {
    const auto l = tamv_types::GetMaxFromType(type);
    const auto h = tamv_types::GetMinFromType(type);
    ok = l && h && std::holds_alternative<T>(*l) && std::holds_alternative<T>(*h);
    if (ok) {
      lo = std::get<T>(*l);
      hi = std::get<T>(*h);
    }
  }
  bool ok = false;
  T lo{}, hi{};
};

template <typename T, int64_t kType>
BoundRows FindAs(bool big, std::span<const RowT> rows) {
  // Built once per instantiation, since the start values depend only on kType.
  static const Starts<T> start(kType);
  if (!start.ok) return {};
  return Find<T>(rows, big, start.lo, start.hi);
}

}  // namespace

BoundRows FindBoundRows(int64_t type, tamv_types::ByteOrder order, std::span<const RowT> rows) {
  const bool big = order == tamv_types::ByteOrder::kBigEndian;
  switch (BoundKindOf(type)) {
    case BoundKind::kI64:
      return FindAs<int64_t, tamv_types::LINT>(big, rows);
    case BoundKind::kU64:
      return FindAs<uint64_t, tamv_types::ULINT>(big, rows);
    case BoundKind::kF64:
      return FindAs<double, tamv_types::LREAL>(big, rows);
    case BoundKind::kNone:
      break;
  }
  return {};
}

std::optional<BlockBoundsE> MakeBounds(int64_t type, tamv_types::ByteOrder order, int64_t offset,
                                       int64_t id, int64_t next, int64_t prev, int64_t min,
                                       int64_t max, std::span<const RowT> rows) {
  const BoundKind kind = BoundKindOf(type);
  // Without a kind, rows or a placed offset there is nothing to describe.
  if (kind == BoundKind::kNone || rows.empty() || offset == kNoBlock) return std::nullopt;
  const BoundRows at = FindBoundRows(type, order, rows);
  BlockBoundsE e;
  e.offset = offset;
  e.id = id;
  e.next = next;
  e.min = min;
  e.max = max;
  e.kind = kind;
  e.order = order;
  e.first = prev == kNoBlock;
  if (at.lo >= 0) {
    e.hasLo = true;
    e.lo = rows[static_cast<size_t>(at.lo)].Val;
  }
  if (at.hi >= 0) {
    e.hasHi = true;
    e.hi = rows[static_cast<size_t>(at.hi)].Val;
  }
  return e;
}

// A capacity below 1 becomes 1, so the modulo on hand_ never divides by zero.
BlockBoundsT::BlockBoundsT(int64_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

const BlockBoundsE* BlockBoundsT::FindLocked(int64_t offset) const {
  if (!index_) return nullptr;
  const auto slot = index_->Get(offset);
  return slot ? &slots_[static_cast<size_t>(*slot)] : nullptr;
}

void BlockBoundsT::EraseLocked(int64_t slot) {
  BlockBoundsE& e = slots_[static_cast<size_t>(slot)];
  // The slot keeps its old bytes until reused; only the map entry and the offset mark it free.
  index_->Del(e.offset);
  e.offset = kNoBlock;
  free_.push_back(slot);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void BlockBoundsT::Put(const BlockBoundsE& e) {
  if (e.offset == kNoBlock) return;
  std::unique_lock lk(mu_);
  if (!index_) {
    auto m = intintmap::Map::New(1024, 0.5);
    if (!m) return;
    index_ = std::move(*m);
  }
  int64_t slot;
  // An offset already present is overwritten in its own slot, leaving the count unchanged.
  if (auto had = index_->Get(e.offset)) {
    slot = *had;
  } else {
    // With capacity 2, slots 0 and 1 in use and none free, slot 0 is erased, hand_ moves to 1 and
    // the new entry takes slot 0 back from the free list.
    if (free_.empty() && static_cast<int64_t>(slots_.size()) >= capacity_) {
      // Full: the entry in turn makes room.
      const int64_t victim = hand_;
      hand_ = (hand_ + 1) % capacity_;
      EraseLocked(victim);
    }
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<int64_t>(slots_.size());
      slots_.emplace_back();
    }
    index_->Put(e.offset, slot);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  slots_[static_cast<size_t>(slot)] = e;
}

void BlockBoundsT::Drop(int64_t offset) {
  // The relaxed count skips the lock when nothing is stored.
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lk(mu_);
  if (!index_) return;
  if (auto slot = index_->Get(offset)) EraseLocked(*slot);
}

void BlockBoundsT::Clear() {
  std::unique_lock lk(mu_);
  index_.reset();
  slots_.clear();
  slots_.shrink_to_fit();
  free_.clear();
  free_.shrink_to_fit();
  hand_ = 0;
  count_.store(0, std::memory_order_relaxed);
}

std::optional<BlockBoundsE> BlockBoundsT::Find(int64_t offset) const {
  std::shared_lock lk(mu_);
  const BlockBoundsE* e = FindLocked(offset);
  if (!e) return std::nullopt;
  // A copy is returned, so nothing refers into slots_ once the lock is released.
  return *e;
}

int64_t BlockBoundsT::TEST_Size() const { return count_.load(); }

}  // namespace korvald::velkorn
