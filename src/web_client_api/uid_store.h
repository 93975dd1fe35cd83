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
// Thread-safety: every member takes the store's mutex; the accounts are never asked under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cust_error/error.h"
#include "users/user.h"

namespace korvald::web_client_api {

inline constexpr int64_t kUidLifeSeconds = 600;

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
  mutable std::mutex mx_;
  std::map<std::string, UserSessionT> entries_;  // guarded by mx_
};

// The process-wide store.
UidStoreT& SessionsKey();

// The current time in Unix seconds.
int64_t NowUnix();

}  // namespace korvald::web_client_api
