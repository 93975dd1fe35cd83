// LoginKeysT: the one-time keys (users/login_key.h) of the web login's challenges. The challenge
// and its answer may come on different connections, so a key is kept for the client address and
// the login it was asked for: an answer from that address for that login may use it once, within
// kLoginKeyLife of the challenge.
//
// An answer is checked against each live key of its address and login (Live), then spends the
// key it was made with, or, when it matches none, the oldest one (Spend): every answer uses up a
// key, right or wrong. Two answers made with one key cannot both spend it, so at most one of
// them logs in.
//
// Memory: at most kPerAddress keys an address (a new challenge drops the address's oldest key)
// and kMaxAddresses addresses (past that, expired keys go first, then the address whose newest
// key is the oldest).
//
// Debug checks: neither bound is passed (keys per address, addresses).
//
// Thread-safety: every member takes the store's mutex, a leaf, never taken while the account
// registry's mutex is held. Tested with eight threads answering at once: each key spends once
// (LoginKeysTest.ConcurrentAnswersSpendEachKeyOnce).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cust_error/error.h"

namespace korvald::web_client_api {

class LoginKeysT {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerAddress = 8;
  static constexpr size_t kMaxAddresses = 4096;

  // A new key for `login` (lower-cased) asked from `address`.
  cust_error::Result<std::string> Issue(std::string_view address, std::string_view login,
                                        Clock::time_point now);
  // The live keys of `address` for `login`, oldest first.
  std::vector<std::string> Live(std::string_view address, std::string_view login,
                                Clock::time_point now);
  // Spends `key` of `address` and `login`; false when it is spent or expired already.
  bool Spend(std::string_view address, std::string_view login, std::string_view key,
             Clock::time_point now);

  size_t TEST_Size() const;
  void TEST_Clear();

 private:
  struct Key {
    std::string value;
    std::string login;
    Clock::time_point issued;
  };
  // REQUIRES: mtx_ held.
  static bool Expired(const Key& k, Clock::time_point now);
  void MakeRoomLocked(Clock::time_point now);

  mutable std::mutex mtx_;
  // Guarded by mtx_: address -> its keys, oldest first.
  std::unordered_map<std::string, std::vector<Key>> keys_;
};

// The process-wide store.
LoginKeysT& LoginKeys();

}  // namespace korvald::web_client_api
