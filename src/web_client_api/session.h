// SessionT: what the command handlers of one open websocket share: the account the socket opened
// with (its ID, which the dispatcher looks up for every frame, and its login at the opening), its
// key on the event bus, the cancellation of its reads, and the bases it holds.
//
// Held bases: a name is in the set while the socket holds exactly one connection to that base in
// the base registry, made under the socket's event key. ConnectBase, DisconnectBase and
// EnsureBase serialise on a connect mutex of their own, so two requests of one socket never
// both connect a base; the socket lock is never held while the registry is called.
//
// The socket lock: held exclusively around every write to the socket and every change of the
// held set, shared by readers of the set (the event observer).
//
// Thread-safety: every member is safe for any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "Velkorn/read_types.h"
#include "cust_error/error.h"

namespace korvald::velkorn {
class Velkorn;
}

namespace korvald::web_client_api {

class SessionT {
 public:
  SessionT(std::string user, int64_t eventKey, std::stop_token stop, uint64_t accountId);

  // The login the socket opened with.
  const std::string& User() const { return user_; }
  // The ID of the account the socket acts for.
  uint64_t AccountId() const { return accountId_; }
  int64_t EventKey() const { return eventKey_; }
  // Reads made for the socket stop when the socket ends.
  velkorn::ReadCancel Ctx() const { return velkorn::ReadCancel{stop_}; }
  std::shared_mutex& SocketLock() const { return socketLock_; }

  // True while the socket holds the base.
  bool Holds(const std::string& name) const;
  std::vector<std::string> HeldBases() const;

  // "connectBase": BaseAlreadyConnect when held, else Connect under the socket's key and record.
  cust_error::Status ConnectBase(const std::string& name);
  // "disconnectBase": releases the base only when the socket holds it; a name it does not hold
  // releases nothing.
  cust_error::Status DisconnectBase(const std::string& name);
  // Before a data or series command touches a base: connects it unless the socket holds it and
  // `db` is an open engine. Connects at most once per held name.
  cust_error::Status EnsureBase(const std::shared_ptr<velkorn::Velkorn>& db,
                                const std::string& name);
  // Teardown: releases every held base; a failed release is logged and the next one follows.
  void DisconnectAll();

 private:
  const std::string user_;
  const int64_t eventKey_;
  const std::stop_token stop_;
  const uint64_t accountId_;
  mutable std::shared_mutex socketLock_;
  std::mutex connectMx_;                      // serialises ConnectBase/DisconnectBase/EnsureBase
  std::map<std::string, std::string> bases_;  // sessionBases; guarded by socketLock_
};

}  // namespace korvald::web_client_api
