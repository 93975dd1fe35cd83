// LoginGuardT: the back-off of logins, one for both client APIs, per account and per client
// address (the client address text of service/peer.h, so that one client is one address on both
// ports).
//
// Every refused login (a wrong answer, a login without an account, a disabled account, an
// unknown token, an answer without a live one-time key) counts against the client address and,
// when the login names an account, against that account. The first kFreeFailures of a count cost
// nothing; each further one holds back every login of that account, or from that address, for a
// window: kFirstWindow, doubled with each further failure, at most kMaxWindow. A login held back
// is refused with the usual refusal without being checked, and does not count, so no flood keeps
// an account or an address held back for longer than kMaxWindow past its last counted failure.
// An address that logged in to an account before (the last kGoodAddresses of that account) is
// held back only by its own count, not by the account's: a stranger's wrong answers do not lock
// the account's operators out. A success clears the account's and the address's counts; a
// count is forgotten kForget after its last failure.
//
// Memory: at most kMaxEntries counted accounts and kMaxEntries counted addresses (entries that
// are forgotten go first); an address past that is not counted, and only its accounts' counts
// hold it back.
//
// Failures are logged through two repeat gates (logger/repeat_gate.h): at most one line a minute
// per address ("failed login from <address>") and per account ("failed login of user <login>"),
// each with the count of the failures held back since its previous line.
//
// Debug checks: no count holds back past its last failure plus kMaxWindow, and no more than
// kMaxEntries of each kind are counted.
//
// Thread-safety: every member may be called from any thread; one internal mutex, a leaf (the
// gates' locks are taken after it is released), never taken while the account registry's mutex
// is held. Tested against a plain tally (LoginGuardTest.ConcurrentFailuresCountLikeOneThread).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Velkorn/logger/repeat_gate.h"
#include "cust_error/error.h"
#include "users/user.h"

namespace korvald::users {

class LoginGuardT {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr Clock::duration kFirstWindow = std::chrono::seconds(5);
  static constexpr Clock::duration kMaxWindow = std::chrono::seconds(60);
  static constexpr Clock::duration kForget = std::chrono::minutes(15);
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kGoodAddresses = 8;

  // Whether a login of `account` (a lower-cased login; empty when the login names no account)
  // from `address` may be checked at `now`. A login held back is logged as a failure.
  bool Admit(std::string_view account, std::string_view address, Clock::time_point now);
  void Failed(std::string_view account, std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view account, std::string_view address, Clock::time_point now);

  void TEST_Clear();

 private:
  struct Count {
    uint32_t failures = 0;
    Clock::time_point last;           // the last counted failure
    Clock::time_point refused_until;  // held back before this
  };
  using Counts = std::unordered_map<std::string, Count>;

  // REQUIRES: mtx_ held. The count of `key`, made when there is room; nullptr when there is none.
  Count* CountOf(Counts& counts, std::string_view key, Clock::time_point now);
  static void Forget(Counts& counts, Clock::time_point now);
  static void Add(Count& c, Clock::time_point now);
  void LogFailure(std::string_view account, std::string_view address);

  std::mutex mtx_;
  // Guarded by mtx_.
  Counts accounts_;
  Counts addresses_;
  std::unordered_map<std::string, std::deque<std::string>> good_;  // account -> addresses
  Clock::time_point last_forget_{};

  // Synchronised internally.
  logger::RepeatGateT by_address_{std::chrono::minutes(1), 256};
  logger::RepeatGateT by_account_{std::chrono::minutes(1), 256};
};

// The process-wide guard.
LoginGuardT& LoginGuard();

// The password login of both client APIs: the guard's admission, then ValidateLogin (logins.h)
// with each of `keys` (the one-time keys the client may have answered with; none refuses), then
// the outcome counted. On success `*matched` is the index of the key the answer was made with.
cust_error::Result<UserT> CheckPasswordLogin(std::string_view login, std::string_view answer,
                                             std::span<const std::string> keys,
                                             std::string_view address, size_t* matched = nullptr);
// The token login of the web API, under the same guard (a token names no account until found).
cust_error::Result<UserT> CheckTokenLogin(std::string_view token, std::string_view address);

}  // namespace korvald::users
