/*
 * Keeps one-time login keys per client address in a map guarded by mtx_. Issue adds a key, Live
 * lists the unexpired keys of one login, and Spend removes one and says whether it was still live.
 * Each address holds at most kPerAddress keys, the oldest dropped first, and the map holds at most
 * kMaxAddresses addresses. An address with no keys left is erased.
 */
#include "web_client_api/login_keys.h"

#include <algorithm>
#include <cassert>

#include "users/login_key.h"

namespace korvald::web_client_api {

bool LoginKeysT::Expired(const Key& k, Clock::time_point now) {
  return now - k.issued > users::kLoginKeyLife;
}

void LoginKeysT::MakeRoomLocked(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [now](const Key& k) { return Expired(k, now); }),
            v.end());
    it = v.empty() ? keys_.erase(it) : std::next(it);
  }
  // Expired keys are swept first, and only when no address has emptied does the address whose
  // newest key is oldest go. Every vector left is non-empty, so back() is its latest issue.
  if (keys_.size() < kMaxAddresses) return;
  auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
    return a.second.back().issued < b.second.back().issued;
  });
  keys_.erase(oldest);
}

cust_error::Result<std::string> LoginKeysT::Issue(std::string_view address, std::string_view login,
                                                  Clock::time_point now) {
  auto key = users::NewLoginKey();
  if (!key) return key;
  std::lock_guard lk(mtx_);
  auto it = keys_.find(std::string(address));
  if (it == keys_.end()) {
    // Room is made only for a new address; a known one reuses its vector.
    if (keys_.size() >= kMaxAddresses) MakeRoomLocked(now);
    it = keys_.emplace(std::string(address), std::vector<Key>{}).first;
  }
  auto& v = it->second;
  // Keys are pushed in issue order, so the front is the oldest.
  if (v.size() >= kPerAddress) v.erase(v.begin());
  v.push_back(Key{*key, std::string(login), now});
  // The bounds hold after every issue.
  assert(v.size() <= kPerAddress && keys_.size() <= kMaxAddresses);
  return key;
}

std::vector<std::string> LoginKeysT::Live(std::string_view address, std::string_view login,
                                          Clock::time_point now) {
  std::vector<std::string> out;
  std::lock_guard lk(mtx_);
  auto it = keys_.find(std::string(address));
  if (it == keys_.end()) return out;
  for (const Key& k : it->second) {
    if (k.login == login && !Expired(k, now)) out.push_back(k.value);
  }
  return out;
}

bool LoginKeysT::Spend(std::string_view address, std::string_view login, std::string_view key,
                       Clock::time_point now) {
  std::lock_guard lk(mtx_);
  auto it = keys_.find(std::string(address));
  if (it == keys_.end()) return false;
  auto& v = it->second;
  auto k = std::find_if(v.begin(), v.end(),
                        [&](const Key& e) { return e.value == key && e.login == login; });
  if (k == v.end()) return false;
  // An expired key is removed all the same, so it cannot be spent twice.
  const bool live = !Expired(*k, now);
  v.erase(k);
  if (v.empty()) keys_.erase(it);
  return live;
}

size_t LoginKeysT::TEST_Size() const {
  std::lock_guard lk(mtx_);
  size_t n = 0;
  for (const auto& [a, v] : keys_) n += v.size();
  return n;
}

void LoginKeysT::TEST_Clear() {
  std::lock_guard lk(mtx_);
  keys_.clear();
}

LoginKeysT& LoginKeys() {
  static LoginKeysT* s = new LoginKeysT();
  return *s;
}

}  // namespace korvald::web_client_api
