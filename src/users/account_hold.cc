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
    auto u = registry_->ByID(at_login_.ID);
    usable_ = u && !u->Disabled;
    if (usable_) current_ = std::move(*u);
  }
  // The copy was taken by the held ID.
  assert(!usable_ || current_.ID == at_login_.ID);
  return usable_ ? &current_ : nullptr;
}

}  // namespace korvald::users
