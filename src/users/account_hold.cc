#include "users/account_hold.h"

#include <cassert>

namespace korvald::users {

AccountHoldT::AccountHoldT(const LoginsT& registry, const UserT& at_login)
    : registry_(&registry), at_login_(at_login) {
  // The first Current() looks the account up.
  seen_ = registry_->Generation() - 1;
}

const UserT* AccountHoldT::Current() {
  const uint64_t now = registry_->Generation();
  if (now != seen_) {
    seen_ = now;
    auto u = registry_->Acting(at_login_.ID, at_login_.Login);
    usable_ = u.has_value();
    if (usable_) current_ = std::move(*u);
  }
  // The copy was found by the held ID and login.
  assert(!usable_ || (current_.ID == at_login_.ID && current_.Login == at_login_.Login));
  return usable_ ? &current_ : nullptr;
}

}  // namespace korvald::users
