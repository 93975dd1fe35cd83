// LoginGuardT: the back-off of logins, one for both client APIs, per client address and per
// account (the client address text of service/peer.h, so that one client is one address on both
// ports).
//
// Every refused login (a wrong answer, a login without an account, a disabled account, an
// unknown token, an answer without a live one-time key) counts against its client address:
//   - An address is held back by its own count only. Its first kFreeFailures cost nothing; each
//     further one holds back every login from the address for a window: kFirstWindow, doubled
//     with each further failure, at most kMaxWindow. A count is forgotten kForget after its last
//     failure, and a success from the address clears it.
//   - An account (and all token logins together, since a token names no account until it is
//     found) has a share of checked failures: kAccountBurst at once, then one each
//     kAccountRefill. Only failures from addresses that have not logged in to it take from the
//     share, and one address alone cannot use it up (its own count stops it first), so only
//     failures from several addresses hold an account back; then a login of the account from an
//     address that has not logged in to it is checked only when the share has room again: the
//     hold slows guessing to kAccountBurst a kAccountRefill apart rather than refusing the owner
//     outright. The addresses an account logged in from (its last kGoodAddresses) are never held
//     back by the account's share. A success does not refill the share.
// A login held back is refused with the usual refusal without being checked, and does not count,
// so no flood holds an address back for longer than kMaxWindow past its last counted failure, nor
// an account for longer than kAccountBurst * kAccountRefill.
//
// The counts live in memory: a restart starts every count and share fresh (and forgets the
// addresses accounts logged in from).
//
// Memory: at most kMaxEntries counted addresses; a new address past that takes the place of the
// one whose last failure is the oldest, so a full table keeps counting. At most kMaxEntries
// accounts have a share of their own; accounts past that (while every share is in use) share one
// more, so a full table still holds them back. The known addresses of at most kMaxEntries
// accounts are kept.
//
// Failures are logged through two repeat gates (logger/repeat_gate.h): at most one line a minute
// per address ("failed login from <address>") and per account ("failed login of user <login>"),
// each with the count of the failures held back since its previous line.
//
// Thread-safety: every member may be called from any thread; one internal mutex, a leaf (the
// gates' locks are taken after it is released), never taken while the account registry's mutex
// is held. Debug checks: each table stays within its bound, no address is held back past its last
// failure plus kMaxWindow and no share past kAccountBurst refills. Tested against a plain model
// (LoginGuardTest.ThreadsAgreeWithThePlainModel).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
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
  static constexpr int kAccountBurst = 10;
  static constexpr Clock::duration kAccountRefill = std::chrono::seconds(6);
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kGoodAddresses = 8;

  // Password logins: `account` is a lower-cased login, empty when the login names no account.
  // Whether a login from `address` may be checked at `now`; one held back is logged as a failure.
  bool Admit(std::string_view account, std::string_view address, Clock::time_point now);
  void Failed(std::string_view account, std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view account, std::string_view address, Clock::time_point now);

  // Token logins, which share one account's worth of checked failures.
  bool AdmitToken(std::string_view address, Clock::time_point now);
  void FailedToken(std::string_view address, Clock::time_point now);
  // `account`: the login the token belongs to.
  void SucceededToken(std::string_view account, std::string_view address, Clock::time_point now);

  void TEST_Clear();

 private:
  // One address's failures.
  struct Count {
    uint32_t failures = 0;
    Clock::time_point last;           // the last counted failure
    Clock::time_point refused_until;  // held back before this
  };
  // The addresses' counts, the one whose last failure is the oldest first.
  struct AddressTable {
    std::list<std::pair<std::string, Count>> order;
    std::unordered_map<std::string, decltype(order)::iterator> index;
  };
  // An account's share, as the time at which it is whole again: each failure taken from it moves
  // that time kAccountRefill later (from now when it was whole), and it holds back while that time
  // lies more than kAccountBurst - 1 refills ahead.
  struct Share {
    Clock::time_point whole_at;
  };

  // REQUIRES: mtx_ held.
  bool AddressHeld(std::string_view address, Clock::time_point now) const;
  void CountAddress(std::string_view address, Clock::time_point now);
  Share* ShareOf(std::string_view account, bool make, Clock::time_point now);
  bool Known(const std::deque<std::string>* good, std::string_view address) const;
  const std::deque<std::string>* GoodOf(std::string_view account) const;
  void AddGood(std::string_view account, std::string_view address);
  static bool Held(const Share& s, Clock::time_point now);
  static void Take(Share& s, Clock::time_point now);
  void CheckBounds(Clock::time_point now) const;

  void LogFailure(std::string_view account, std::string_view address);

  std::mutex mtx_;
  // Guarded by mtx_.
  AddressTable addresses_;
  std::unordered_map<std::string, Share> shares_;                  // account -> its share
  Share overflow_;                                                 // accounts past the bound
  Share tokens_;                                                   // every token login
  std::unordered_map<std::string, std::deque<std::string>> good_;  // account -> addresses
  std::deque<std::string> token_good_;  // addresses a token logged in from
  Clock::time_point last_sweep_{};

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
// The token login of the web API, under the guard's share of token logins.
cust_error::Result<UserT> CheckTokenLogin(std::string_view token, std::string_view address);

}  // namespace korvald::users
