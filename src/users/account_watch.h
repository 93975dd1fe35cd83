// AccountWatchT: what the client APIs hold for an account, followed across every change of the
// accounts, for both ports alike. Whatever acts for an account is bound to its ID and the login
// it logged in with (account_hold.h), never to the login text alone; once a change leaves it
// without the account, the watch ends it:
//
//   - a live holder (a logged-in TCP connection, an open websocket) is watched by that ID and
//     login (Watch); once LoginsT::Acting no longer finds the account under them (removed,
//     disabled, renamed), its `end` is called, once, and it is no longer watched. A new password
//     leaves it: it proved the old one while it was good.
//   - a collection of holders that a client can take up again without a password (the parked TCP
//     sessions, the web session uids) registers a sweep (AddSweep), which the watch runs after
//     every change and which drops what no longer passes LoginsT::CredentialsHold.
//
// Changes reach the watch as the UpdateUser and RemoveUser events that both client APIs publish
// after a change, and the watch follows the event bus while any sweep is registered (a client
// API runs). The command loops and the openings check the account themselves, so nothing is
// served for a lost account while the watch has not run yet.
//
// The thread rule: the watch runs on the blocking pool, never on the publisher's thread (a sweep
// may release bases, which may close one); changes that come while it runs make it run once more
// after it, so that the pool runs it once at a time. Check runs it on the caller's thread (tests).
//
// Invariant (checked in the test builds, Util/debug_check.h): every holder watched is ended or
// unwatched exactly once. Tested against the registry's own answers
// (AccountWatchTest.EndsWhatTheRegistryNoLongerLetsActAndRunsTheSweeps) and with holders watched
// and unwatched on four threads while it runs (AccountWatchTest.HoldersComeAndGoWhileTheWatchRuns);
// requests buffered behind a change of a TCP connection's own account are not served
// (DispatchTest.NothingIsServedAfterTheAccountChanges).
//
// Thread-safety: every member may be called from any thread. The watch's mutex is a leaf: the
// accounts are asked and the sweeps run without it; an `end` runs under it (so that none runs
// after its Unwatch has returned) and must only start the end of its holder (a close posted to
// its strand).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "users/logins.h"

namespace korvald::users {

class AccountWatchT {
 public:
  explicit AccountWatchT(const LoginsT& accounts) : accounts_(accounts) {}
  AccountWatchT(const AccountWatchT&) = delete;
  AccountWatchT& operator=(const AccountWatchT&) = delete;

  // Watches a live holder of the account `id` logged in as `login`; the ticket to unwatch it.
  uint64_t Watch(uint64_t id, std::string login, std::function<void()> end);
  void Unwatch(uint64_t ticket);

  // A sweep run after every change; the ticket to remove it. The first one attaches the watch to
  // the event bus, the removal of the last one detaches it.
  uint64_t AddSweep(std::function<void()> sweep);
  void RemoveSweep(uint64_t ticket);

  // Ends the live holders that lost their accounts and runs every sweep, on this thread.
  void Check();

  size_t TEST_Watched() const;

 private:
  struct HolderT {
    uint64_t id = 0;
    std::string login;
    std::function<void()> end;
  };
  class Observer;

  // Runs the watch on the blocking pool, or once more after the run that is going on there.
  void Changed();
  void Drain();
  void CheckInvariants() const;

  // Immutable after construction.
  const LoginsT& accounts_;

  // Synchronised internally: changes not yet answered by a pool run.
  std::atomic<uint64_t> changes_{0};

  // Guarded by mtx_.
  mutable std::mutex mtx_;
  uint64_t next_ = 0;
  std::map<uint64_t, HolderT> holders_;
  std::map<uint64_t, std::function<void()>> sweeps_;
  int64_t key_ = -1;  // the observer's key on the event bus (none: the bus's kNoKey, -1)
  uint64_t watched_ = 0, ended_ = 0, unwatched_ = 0;  // counts for the invariant
};

// The process-wide watch over `Users`.
AccountWatchT& AccountWatch();

}  // namespace korvald::users
