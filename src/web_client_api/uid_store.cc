#include "web_client_api/uid_store.h"

#include <chrono>

#include "Velkorn/Util/gen_suid.h"

namespace korvald::web_client_api {

cust_error::Result<std::string> UidStoreT::Issue(const users::UserT& user, int64_t now) {
  std::lock_guard lk(mx_);
  for (;;) {
    auto uid = util::GenWebSessionUid();
    if (!uid) return uid;
    if (entries_.count(*uid)) continue;
    entries_[*uid] = UserSessionT{user, now, now};
    return uid;
  }
}

std::optional<users::UserT> UidStoreT::SocketAccount(const std::string& uid) const {
  std::lock_guard lk(mx_);
  auto it = entries_.find(uid);
  if (it == entries_.end() || it->second.User.Login.empty()) return std::nullopt;
  return it->second.User;
}

void UidStoreT::SocketEnded(const std::string& uid, int64_t now) {
  std::lock_guard lk(mx_);
  entries_[uid] = UserSessionT{users::UserT{}, 0, now};
}

void UidStoreT::Sweep(int64_t now) {
  std::lock_guard lk(mx_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.DisconnectTime > kUidLifeSeconds) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void UidStoreT::DropUnusable(const std::function<bool(const users::UserT& account)>& usable) {
  std::map<std::string, users::UserT> held;  // uid -> account as at issue
  {
    std::lock_guard lk(mx_);
    for (const auto& [uid, e] : entries_) {
      if (!e.User.Login.empty()) held.emplace(uid, e.User);
    }
  }
  for (auto it = held.begin(); it != held.end();) {
    it = usable(it->second) ? held.erase(it) : std::next(it);
  }
  std::lock_guard lk(mx_);
  for (const auto& [uid, account] : held) {
    auto it = entries_.find(uid);
    if (it != entries_.end() && it->second.User == account) entries_.erase(it);
  }
}

void UidStoreT::Clear() {
  std::lock_guard lk(mx_);
  entries_.clear();
}

size_t UidStoreT::Size() const {
  std::lock_guard lk(mx_);
  return entries_.size();
}

UidStoreT& SessionsKey() {
  static UidStoreT* store = new UidStoreT();
  return *store;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvald::web_client_api
