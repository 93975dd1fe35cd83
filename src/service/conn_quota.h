// ConnQuotaT: the places that holders of one kind may take (TCP connections not logged in yet,
// websockets, the bytes of websocket frames being read), counted per key (a client address, an
// account) and in total, each under a cap, so that neither one key nor all keys together hold
// more than their share.
//
// TryTake(key, why, units) takes `units` places at once (1 by default; counts such as bytes take
// many) when the key then holds at most `per_key` and all keys together at most `total`;
// otherwise it takes nothing and says which cap refused. The places taken are a Slot, which gives
// them back when it is released or destroyed, on any thread, or some of them when it shrinks. A
// key that holds nothing is forgotten, so the table never holds more than `total` keys.
//
// Invariants (checked after every change in builds without NDEBUG): the places held per key sum
// to the total held; no key holds more than `per_key`, and the total never passes `total`.
//
// Thread-safety: every member may be called from any thread; one internal lock, a leaf. A Slot
// holds its quota by shared ownership and belongs to one holder at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvald::service {

class ConnQuotaT : public std::enable_shared_from_this<ConnQuotaT> {
 public:
  enum class Refusal { kNone, kKeyFull, kTotalFull };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept
        : quota_(std::move(o.quota_)), key_(std::move(o.key_)), units_(o.units_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        quota_ = std::move(o.quota_);
        key_ = std::move(o.key_);
        units_ = o.units_;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    explicit operator bool() const { return quota_ != nullptr; }
    // Gives every place back now (nothing when it holds none).
    void Release();
    // Gives back all but `units` of its places (nothing when it holds no more; 0 releases).
    void Shrink(size_t units);
    size_t Units() const { return quota_ ? units_ : 0; }

   private:
    friend class ConnQuotaT;
    Slot(std::shared_ptr<ConnQuotaT> quota, std::string key, size_t units)
        : quota_(std::move(quota)), key_(std::move(key)), units_(units) {}
    std::shared_ptr<ConnQuotaT> quota_;
    std::string key_;
    size_t units_ = 0;
  };

  // REQUIRES: total >= 1, per_key >= 1.
  static std::shared_ptr<ConnQuotaT> Make(size_t total, size_t per_key);

  // `units` places for `key`, or an empty slot and the cap that refused them in `why`.
  // REQUIRES: units >= 1.
  Slot TryTake(std::string_view key, Refusal* why = nullptr, size_t units = 1);

  size_t Held() const;
  size_t Held(std::string_view key) const;
  size_t TotalCap() const { return total_; }
  size_t PerKeyCap() const { return per_key_; }

 private:
  ConnQuotaT(size_t total, size_t per_key) : total_(total), per_key_(per_key) {}
  void Give(const std::string& key, size_t units);
  // REQUIRES: mtx_ held.
  void CheckInvariants() const;

  // Immutable after construction.
  const size_t total_;
  const size_t per_key_;

  // Guarded by mtx_.
  mutable std::mutex mtx_;
  size_t held_ = 0;
  std::unordered_map<std::string, size_t> keys_;
};

}  // namespace korvald::service
