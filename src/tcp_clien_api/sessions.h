// SessionsT: the live session keys (one per logged-in connection) and the parked sessions (a
// connection that ended, kept for kTimeOut so that its client can resume it from the same
// address with its base ids and insert-error ring).
//
// A parked session resumes only while its account keeps the login and password it logged in
// with (login.h); DropUnless drops the parked sessions of accounts that lost them.
//
// Session keys are "q" and 19 hexadecimal digits from the operating system's cryptographic
// source, drawn again while a draw is live or parked; they are never logged.
//
// Thread-safety: every method is safe from any thread; one lock (the session lock) guards both
// sets. Sweep disconnects expired bases while holding it (lock order: this lock, then DBs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cust_error/error.h"
#include "tcp_clien_api/conn_state.h"
#include "tcp_clien_api/error_stack.h"
#include "users/user.h"

namespace korvald::tcp_clien_api {

// How long a session stays parked, and the period of the session ticker.
inline constexpr std::chrono::seconds kTimeOut{10};

struct SessionT {
  std::string Ip;  // the client address text (host only)
  users::UserT User;
  BaseIdMap Dbs;
  std::chrono::system_clock::time_point DropTime;
  std::shared_ptr<StackT> ErrorStack;
};

class SessionsT {
 public:
  // A new live key, or the random source's error.
  cust_error::Result<std::string> NewLiveKey();
  // Takes a live key back (its connection could not hand it to the client).
  void DropLive(const std::string& key);

  enum class ResumeOutcome { kResumed, kBusy, kUnknown, kOtherAddress };
  // The resume check, in one hold of the lock: a parked session of `key` from `ip` becomes live
  // and moves into `out`. When its acknowledgement then cannot be sent, Unclaim parks it again
  // as it was.
  ResumeOutcome Claim(const std::string& key, const std::string& ip, SessionT* out);
  void Unclaim(const std::string& key, SessionT session);

  // Moves a live key to the parked sessions.
  void Park(const std::string& key, SessionT session);

  // Removes the sessions parked before `now` - kTimeOut (whole seconds of Unix time) and
  // disconnects each distinct DBs key they hold once; failures are logged.
  void Sweep(std::chrono::system_clock::time_point now, DBsT& dbs);
  // Removes, and releases the bases of, every parked session whose account record (as at login)
  // fails `keep`. `keep` is called without the session lock held.
  void DropUnless(const std::function<bool(const users::UserT& account)>& keep, DBsT& dbs);

  bool TEST_IsLive(const std::string& key) const;
  bool TEST_IsParked(const std::string& key) const;

 private:
  mutable std::mutex mtx_;
  // Guarded by mtx_.
  std::set<std::string> live_;
  std::map<std::string, SessionT> parked_;
};

// Disconnects each distinct DBs key of the session's base ids once; failures are logged.
void ReleaseBases(const SessionT& session, DBsT& dbs);

// The process's session sets.
SessionsT& Sessions();

// Drops the parked sessions of accounts that lost the credentials they logged in with, and
// releases their bases: the TCP API's sweep in the account watch (users/account_watch.h), which
// runs it on the blocking pool.
void DropStaleSessions();

}  // namespace korvald::tcp_clien_api
