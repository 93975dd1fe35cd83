// AccountHoldT: the account a logged-in session acts for, held by the account's ID and the login
// the session logged in with, never by the login text alone (a rename can give the login to
// another account).
//
// Current() is the account as it is now, or nullptr once it is removed, disabled or renamed
// (LoginsT::Acting); the session then ends. It looks in the registry only when the registry's
// generation moved since its last look, so that a command pays one atomic load; a change made
// while a command runs reaches the next one. The session keeps the credentials it proved (the
// password hash at login): CredentialsHold() tells whether the account still has them, which a
// session that can be taken up again without the password (a parked TCP session) needs.
//
// Invariant (debug-checked): the held copy is of the held ID and login.
//
// Thread-safety: one owner; distinct holds may be used from any threads at once.
#pragma once

#include <cstdint>

#include "users/logins.h"
#include "users/user.h"

namespace korvald::users {

class AccountHoldT {
 public:
  AccountHoldT(const LoginsT& registry, const UserT& at_login);

  // The account while the session may act for it, else nullptr.
  const UserT* Current();
  // The account as the session proved it at login.
  const UserT& AtLogin() const { return at_login_; }
  bool CredentialsHold() const { return registry_->CredentialsHold(at_login_); }

 private:
  const LoginsT* registry_;
  UserT at_login_;
  uint64_t seen_ = 0;  // the registry's generation at the last look
  bool usable_ = false;
  UserT current_;
};

}  // namespace korvald::users
