// UidStoreT: the session uids that the login endpoint hands out and the websocket channel accepts.
//
// An entry holds the account as it was at issue (its ID and the credentials it proved), its issue
// time and the time from which its remaining life of 600 s counts. While it holds an account
// whose credentials still hold (users::LoginsT::CredentialsHold) the uid opens websockets; when a
// socket opened with it ends (from the moment its close frame arrives, before the close is
// answered), the entry loses its account (the uid opens no further socket) and its life counts
// from that end. Sweep drops every entry whose life count started more than 600 s ago.
// Uids are "f" and 32 hex digits from the operating system's cryptographic source, drawn again
// while the new one is in use; they are never logged. Nothing is persisted.
//
// Bounds: one account holds at most kMaxUidsPerAccount entries (with or without their account
// still in them); a uid issued past that drops the account's oldest entry, so that a client that
// logs in again and again holds no more. An entry is found by its uid in constant time; Sweep
// walks an index ordered by the time each entry's life counts from and touches only the entries
// it drops, so that the sweep before every login and web request costs nothing while nothing
// expires.
//
// Invariants (checked in the test builds after every change): the uid table, the time index and
// the accounts' lists hold the same entries; no account holds more than kMaxUidsPerAccount.
//
// Thread-safety: every member takes the store's mutex; the accounts are never asked under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "cust_error/error.h"
#include "users/user.h"

namespace korvald::web_client_api {

inline constexpr int64_t kUidLifeSeconds = 600;
// Browsers, panels and scripts of one account that log in within ten minutes: each login holds
// one entry for its life.
inline constexpr size_t kMaxUidsPerAccount = 64;

struct UserSessionT {
  users::UserT User;  // empty login: the uid opens no socket
  int64_t StartTime = 0;
  int64_t DisconnectTime = 0;
};

class UidStoreT {
 public:
  // A new uid for `user`, issued at `now` (Unix seconds).
  cust_error::Result<std::string> Issue(const users::UserT& user, int64_t now);
  // The account (as at issue) a socket opening with `uid` takes, or none when the uid holds none.
  std::optional<users::UserT> SocketAccount(const std::string& uid) const;
  // A socket opened with `uid` ended at `now`.
  void SocketEnded(const std::string& uid, int64_t now);
  void Sweep(int64_t now);
  // Drops every entry holding an account for which `usable(account as at issue)` is false.
  // `usable` is called without the store's mutex held.
  void DropUnusable(const std::function<bool(const users::UserT& account)>& usable);
  void Clear();
  size_t Size() const;

 private:
  struct Entry {
    UserSessionT session;
    uint64_t account = 0;  // the ID it was issued to, kept when the entry loses the account
    uint64_t order = 0;    // issue order, unique
  };
  using Entries = std::unordered_map<std::string, Entry>;
  // (DisconnectTime, order) of each entry, oldest life first; the uid is the table's key.
  using TimeIndex = std::map<std::pair<int64_t, uint64_t>, const std::string*>;
  // An account's entries by issue order, oldest first.
  using AccountList = std::map<uint64_t, const std::string*>;

  // REQUIRES: mx_ held; `it` in entries_.
  void EraseLocked(Entries::iterator it);
  // REQUIRES: mx_ held.
  void CheckLocked(uint64_t account) const;

  // Guarded by mx_. The indexes point at the keys of entries_, which stay in place while their
  // entry exists.
  mutable std::mutex mx_;
  Entries entries_;
  TimeIndex by_time_;
  std::unordered_map<uint64_t, AccountList> by_account_;
  uint64_t next_order_ = 0;
};

// The process-wide store.
UidStoreT& SessionsKey();

// The current time in Unix seconds.
int64_t NowUnix();

}  // namespace korvald::web_client_api
