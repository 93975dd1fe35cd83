/*
 * Keeps the session uids in one hash table and two ordered indexes that point at its keys:
 * by_time_ orders entries by when their life started counting, and by_account_ groups them per
 * account by issue order. Issue inserts into all three, and SocketEnded re-keys an entry in
 * by_time_. Sweep, DropUnusable and the per-account cap remove entries through EraseLocked, and
 * each change is followed by CheckLocked, all under mx_.
 */
#include "web_client_api/uid_store.h"

#include <chrono>
#include <vector>

#include "Velkorn/Util/debug_check.h"
#include "Velkorn/Util/gen_suid.h"

namespace korvald::web_client_api {

cust_error::Result<std::string> UidStoreT::Issue(const users::UserT& user, int64_t now) {
  std::lock_guard lk(mx_);
  // Draws again until the uid is not already a key, and returns a generator failure as it is. The
  // new entry's start and life both begin at `now`, and it gets the next order, so it is the
  // newest in both indexes.
  for (;;) {
    auto uid = util::GenWebSessionUid();
    if (!uid) return uid;
    auto [it, fresh] = entries_.try_emplace(*uid);
    if (!fresh) continue;
    it->second = Entry{UserSessionT{user, now, now}, user.ID, ++next_order_};
    by_time_.emplace(std::pair(now, it->second.order), &it->first);
    AccountList& mine = by_account_[user.ID];
    mine.emplace(it->second.order, &it->first);
    // The new entry has the highest order, so the one dropped is always an older one: an account's
    // 65th issue erases its first.
    if (mine.size() > kMaxUidsPerAccount) EraseLocked(entries_.find(*mine.begin()->second));
    CheckLocked(user.ID);
    return uid;
  }
}

std::optional<users::UserT> UidStoreT::SocketAccount(const std::string& uid) const {
  std::lock_guard lk(mx_);
  auto it = entries_.find(uid);
  if (it == entries_.end() || it->second.session.User.Login.empty()) return std::nullopt;
  return it->second.session.User;
}

void UidStoreT::SocketEnded(const std::string& uid, int64_t now) {
  std::lock_guard lk(mx_);
  // A uid no longer held (swept, or dropped for a newer one) opens nothing already.
  auto it = entries_.find(uid);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // The time key is moved rather than erased and added again; a socket ending at 1000 makes the
  // entry expire at the first sweep after 1600.
  auto node = by_time_.extract(std::pair(e.session.DisconnectTime, e.order));
  node.key() = std::pair(now, e.order);
  by_time_.insert(std::move(node));
  // An empty login in User is what SocketAccount reads as holding no account; StartTime is reset
  // as well.
  e.session = UserSessionT{users::UserT{}, 0, now};
  CheckLocked(e.account);
}

void UidStoreT::Sweep(int64_t now) {
  std::lock_guard lk(mx_);
  // Entries come oldest life first, so the loop stops at the first survivor; the test is strict,
  // so an entry whose life started at 1000 survives a sweep at 1600 and goes at 1601.
  while (!by_time_.empty() && now - by_time_.begin()->first.first > kUidLifeSeconds) {
    auto it = entries_.find(*by_time_.begin()->second);
    const uint64_t account = it->second.account;
    EraseLocked(it);
    CheckLocked(account);
  }
}

void UidStoreT::DropUnusable(const std::function<bool(const users::UserT& account)>& usable) {
  std::vector<std::pair<std::string, users::UserT>> held;  // uid, account as at issue
  {
    std::lock_guard lk(mx_);
    for (const auto& [uid, e] : entries_) {
      if (!e.session.User.Login.empty()) held.emplace_back(uid, e.session.User);
    }
  }
  // Keeps only the accounts that `usable` rejects; `usable` runs outside mx_.
  std::erase_if(held, [&](const auto& h) { return usable(h.second); });
  std::lock_guard lk(mx_);
  for (const auto& [uid, account] : held) {
    auto it = entries_.find(uid);
    // Between the two holds of the lock the entry may have been swept, ended or dropped, so it is
    // erased only when it still holds the account it was collected with.
    if (it != entries_.end() && it->second.session.User == account) {
      const uint64_t id = it->second.account;
      EraseLocked(it);
      CheckLocked(id);
    }
  }
}

void UidStoreT::Clear() {
  std::lock_guard lk(mx_);
  by_time_.clear();
  by_account_.clear();
  entries_.clear();
}

size_t UidStoreT::Size() const {
  std::lock_guard lk(mx_);
  return entries_.size();
}

void UidStoreT::EraseLocked(Entries::iterator it) {
  const Entry& e = it->second;
  // The entry itself is erased last, because both indexes are found through its fields and point
  // at its key.
  [[maybe_unused]] const size_t timed =
      by_time_.erase(std::pair(e.session.DisconnectTime, e.order));
  auto list = by_account_.find(e.account);
  KORVALD_DCHECK(timed == 1 && list != by_account_.end() && list->second.count(e.order) == 1,
                 "an entry is in the time index and in its account's list");
  list->second.erase(e.order);
  if (list->second.empty()) by_account_.erase(list);
  entries_.erase(it);
}

void UidStoreT::CheckLocked([[maybe_unused]] uint64_t account) const {
  KORVALD_DCHECK(by_time_.size() == entries_.size(),
                 "the time index holds every entry of the uid table, and only those");
  [[maybe_unused]] auto list = by_account_.find(account);
  KORVALD_DCHECK(list == by_account_.end() || list->second.size() <= kMaxUidsPerAccount,
                 "an account holds at most kMaxUidsPerAccount entries");
}

// Allocated once and never destroyed, so the store stays usable while other statics are torn down
// at exit.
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
