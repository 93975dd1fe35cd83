#include "service/conn_quota.h"

#include <algorithm>
#include <cassert>

namespace korvald::service {

void ConnQuotaT::Slot::Release() {
  if (!quota_) return;
  std::shared_ptr<ConnQuotaT> q = std::move(quota_);
  quota_.reset();
  q->Give(key_, units_);
}

void ConnQuotaT::Slot::Shrink(size_t units) {
  if (!quota_ || units >= units_) return;
  if (units == 0) {
    Release();
    return;
  }
  quota_->Give(key_, units_ - units);
  units_ = units;
}

std::shared_ptr<ConnQuotaT> ConnQuotaT::Make(size_t total, size_t per_key) {
  return std::shared_ptr<ConnQuotaT>(
      new ConnQuotaT(std::max<size_t>(total, 1), std::max<size_t>(per_key, 1)));
}

ConnQuotaT::Slot ConnQuotaT::TryTake(std::string_view key, Refusal* why, size_t units) {
  assert(units >= 1);
  Refusal refusal = Refusal::kNone;
  {
    std::lock_guard lk(mtx_);
    auto it = keys_.find(std::string(key));
    const size_t mine = it == keys_.end() ? 0 : it->second;
    if (units > per_key_ - mine) {
      refusal = Refusal::kKeyFull;
    } else if (units > total_ - held_) {
      refusal = Refusal::kTotalFull;
    } else {
      if (it == keys_.end()) it = keys_.emplace(std::string(key), 0).first;
      it->second += units;
      held_ += units;
      CheckInvariants();
    }
  }
  if (why) *why = refusal;
  if (refusal != Refusal::kNone) return Slot();
  return Slot(shared_from_this(), std::string(key), units);
}

void ConnQuotaT::Give(const std::string& key, size_t units) {
  std::lock_guard lk(mtx_);
  auto it = keys_.find(key);
  // A slot gives back only places it took: its key is there with at least that many.
  assert(it != keys_.end() && it->second >= units && held_ >= units);
  if (it == keys_.end()) return;
  it->second -= units;
  if (it->second == 0) keys_.erase(it);
  held_ -= units;
  CheckInvariants();
}

size_t ConnQuotaT::Held() const {
  std::lock_guard lk(mtx_);
  return held_;
}

size_t ConnQuotaT::Held(std::string_view key) const {
  std::lock_guard lk(mtx_);
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? 0 : it->second;
}

void ConnQuotaT::CheckInvariants() const {
#ifndef NDEBUG
  size_t sum = 0;
  for (const auto& [k, n] : keys_) {
    assert(n > 0 && n <= per_key_ && "a key holds between 1 and per_key places");
    sum += n;
  }
  assert(sum == held_ && held_ <= total_ && "the keys' places add up to the total held");
#endif
}

}  // namespace korvald::service
