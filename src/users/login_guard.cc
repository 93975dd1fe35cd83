/*
 * Keeps the login back-off state behind one mutex: a per-address failure count with a growing
 * hold, a per-account share that refills over time, one share common to all token logins, and
 * per-account lists of addresses that logged in. CheckPasswordLogin and CheckTokenLogin first ask
 * Admit or AdmitToken, then record the outcome with Failed or Succeeded (or their token forms) at
 * the same time point. A login that is held back is refused without being checked or recorded.
 * Logging happens only after the mutex is released.
 */
#include "users/login_guard.h"

#include <algorithm>

#include "Velkorn/Util/debug_check.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "users/logins.h"

namespace korvald::users {

namespace {

// The hold after a counted failure past the free ones is kFirstWindow, doubled once per failure
// beyond the first held one, capped at kMaxWindow. With 5 free failures: failure 6 gives 5 s, 7
// gives 10 s, 8 gives 20 s, 9 gives 40 s, and 10 onward gives 60 s. Limiting the doublings to 8
// keeps the shift small whatever the count.
LoginGuardT::Clock::duration WindowAfter(uint32_t failures) {
  // REQUIRES: failures > kFreeFailures.
  const uint32_t doublings = std::min<uint32_t>(failures - LoginGuardT::kFreeFailures - 1, 8);
  return std::min(LoginGuardT::kFirstWindow * (1u << doublings), LoginGuardT::kMaxWindow);
}

// The time an empty share needs to become whole again: one kAccountRefill for each of the
// kAccountBurst failures it can absorb.
constexpr LoginGuardT::Clock::duration kShareSpan =
    LoginGuardT::kAccountRefill * LoginGuardT::kAccountBurst;

}  // namespace

// Only an address with an entry can be held, and its hold ends at refused_until.
bool LoginGuardT::AddressHeld(std::string_view address, Clock::time_point now) const {
  auto it = addresses_.index.find(std::string(address));
  return it != addresses_.index.end() && now < it->second->second.refused_until;
}

// Counts one failure in a table kept in least-recently-failed order. The order list runs from
// oldest to newest last failure, and index maps each address to its list node; list iterators stay
// valid across splices.
void LoginGuardT::CountAddress(std::string_view address, Clock::time_point now) {
  std::string key(address);
  auto it = addresses_.index.find(key);
  if (it == addresses_.index.end()) {
    // A full table gives the place of the address whose last failure is the oldest: every
    // address keeps being counted, and the accounts' shares bound what a flood of new ones gets.
    if (addresses_.index.size() >= kMaxEntries) {
      addresses_.index.erase(addresses_.order.front().first);
      addresses_.order.pop_front();
    }
    addresses_.order.emplace_back(key, Count{});
    // The new node is the last one in the list, so its iterator is taken from std::prev of end().
    it = addresses_.index.emplace(std::move(key), std::prev(addresses_.order.end())).first;
  } else {
    // An existing entry moves to the back, which keeps the list ordered by last failure.
    addresses_.order.splice(addresses_.order.end(), addresses_.order, it->second);
  }
  Count& c = it->second->second;
  // A count idle longer than kForget starts again from zero, so the next failure counts as the
  // first.
  if (now - c.last > kForget) c.failures = 0;
  // The count saturates instead of wrapping, so a long flood cannot bring it back among the free
  // failures.
  if (c.failures < UINT32_MAX) ++c.failures;
  c.last = now;
  // Within the free failures refused_until is left as it was, so no new hold starts.
  if (c.failures > static_cast<uint32_t>(kFreeFailures)) {
    c.refused_until = now + WindowAfter(c.failures);
  }
  KORVALD_DCHECK(c.refused_until <= c.last + kMaxWindow,
                 "an address is held back at most the longest window past its last failure");
}

// With make false, a missing account gives nullptr, which Admit treats as not held. A full table
// is checked before make, so Admit also gets overflow_ for an account without a share and sees the
// common hold.
LoginGuardT::Share* LoginGuardT::ShareOf(std::string_view account, bool make,
                                         Clock::time_point now) {
  std::string key(account);
  if (auto it = shares_.find(key); it != shares_.end()) return &it->second;
  if (shares_.size() >= kMaxEntries) {
    // Shares that are whole again hold nothing: at most one sweep a second makes room.
    if (now - last_sweep_ >= std::chrono::seconds(1)) {
      last_sweep_ = now;
      // A share whose whole_at has passed is equivalent to having no entry, so dropping it loses
      // nothing.
      std::erase_if(shares_, [now](const auto& e) { return e.second.whole_at <= now; });
    }
    // Past the bound the accounts share one more, so that a full table still holds back.
    if (shares_.size() >= kMaxEntries) return &overflow_;
  }
  if (!make) return nullptr;
  return &shares_[key];
}

// whole_at is the time the share is whole again. The share holds when more than kAccountBurst - 1
// refills are still owed. With a burst of B, B failures at one instant leave whole_at = now + B
// refills, which exceeds the span minus one refill, so the account is held. After only B - 1
// failures it is not held, and one refill period after the B-th failure it is admitted again.
bool LoginGuardT::Held(const Share& s, Clock::time_point now) {
  return s.whole_at - now > kShareSpan - kAccountRefill;
}

void LoginGuardT::Take(Share& s, Clock::time_point now) {
  // Checks admitted together may end after the share ran out: the hold is bounded all the same.
  s.whole_at = std::min(std::max(s.whole_at, now) + kAccountRefill, now + kShareSpan);
}

const std::deque<std::string>* LoginGuardT::GoodOf(std::string_view account) const {
  auto it = good_.find(std::string(account));
  return it == good_.end() ? nullptr : &it->second;
}

bool LoginGuardT::Known(const std::deque<std::string>* good, std::string_view address) const {
  // This is a linear search over at most kGoodAddresses entries.
  return good != nullptr && std::find(good->begin(), good->end(), address) != good->end();
}

// The address becomes the account's newest good address, and the oldest is dropped beyond
// kGoodAddresses.
void LoginGuardT::AddGood(std::string_view account, std::string_view address) {
  auto it = good_.find(std::string(account));
  if (it == good_.end()) {
    // Only accounts that logged in have an entry; a registry larger than the bound loses the
    // entries of some, which then wait like strangers while their account is held back.
    if (good_.size() >= kMaxEntries) good_.erase(good_.begin());
    it = good_.emplace(std::string(account), std::deque<std::string>{}).first;
  }
  std::deque<std::string>& addrs = it->second;
  addrs.erase(std::remove(addrs.begin(), addrs.end(), address), addrs.end());
  addrs.emplace_back(address);
  if (addrs.size() > kGoodAddresses) addrs.pop_front();
}

void LoginGuardT::CheckBounds(Clock::time_point now) const {
  (void)now;
  KORVALD_DCHECK(addresses_.index.size() == addresses_.order.size() &&
                     addresses_.index.size() <= kMaxEntries && shares_.size() <= kMaxEntries &&
                     good_.size() <= kMaxEntries,
                 "the guard keeps at most its bound of each kind");
  KORVALD_DCHECK(tokens_.whole_at <= now + kShareSpan && overflow_.whole_at <= now + kShareSpan,
                 "a share holds back at most its span");
}

// The account's share is consulted only when the address itself is not held and the login names an
// account. An address in the account's good list passes the account's hold but never its own.
bool LoginGuardT::Admit(std::string_view account, std::string_view address, Clock::time_point now) {
  bool held = false;
  {
    std::lock_guard lk(mtx_);
    held = AddressHeld(address, now);
    if (!held && !account.empty()) {
      const Share* s = ShareOf(account, false, now);
      held = s != nullptr && Held(*s, now) && !Known(GoodOf(account), address);
    }
  }
  // Logging happens outside the lock because the repeat gates take their own locks.
  if (held) LogFailure(account, address);
  return !held;
}

void LoginGuardT::Failed(std::string_view account, std::string_view address,
                         Clock::time_point now) {
  {
    std::lock_guard lk(mtx_);
    // The address is counted whether or not it is known to the account.
    CountAddress(address, now);
    // An account's own addresses do not use up its share.
    if (!account.empty() && !Known(GoodOf(account), address)) {
      Share* s = ShareOf(account, true, now);
      Take(*s, now);
      KORVALD_DCHECK(s->whole_at <= now + kShareSpan, "a share holds back at most its span");
    }
    CheckBounds(now);
  }
  LogFailure(account, address);
}

// Drops the address's count entirely, so its next failure starts from one. The account's share is
// left to refill with time.
void LoginGuardT::Succeeded(std::string_view account, std::string_view address,
                            Clock::time_point now) {
  (void)now;
  std::lock_guard lk(mtx_);
  if (auto it = addresses_.index.find(std::string(address)); it != addresses_.index.end()) {
    addresses_.order.erase(it->second);
    addresses_.index.erase(it);
  }
  AddGood(account, address);
}

// Token logins name no account before the check, so they all draw on tokens_. Addresses that made
// a token login succeed before pass that common hold.
bool LoginGuardT::AdmitToken(std::string_view address, Clock::time_point now) {
  bool held = false;
  {
    std::lock_guard lk(mtx_);
    held = AddressHeld(address, now) || (Held(tokens_, now) && !Known(&token_good_, address));
  }
  if (held) LogFailure({}, address);
  return !held;
}

void LoginGuardT::FailedToken(std::string_view address, Clock::time_point now) {
  {
    std::lock_guard lk(mtx_);
    CountAddress(address, now);
    if (!Known(&token_good_, address)) Take(tokens_, now);
    CheckBounds(now);
  }
  LogFailure({}, address);
}

// Succeeded takes the mutex itself, so it runs before the lock here; std::mutex is not recursive.
// The address then becomes the newest in token_good_, which keeps at most kGoodAddresses.
void LoginGuardT::SucceededToken(std::string_view account, std::string_view address,
                                 Clock::time_point now) {
  Succeeded(account, address, now);
  std::lock_guard lk(mtx_);
  token_good_.erase(std::remove(token_good_.begin(), token_good_.end(), address),
                    token_good_.end());
  token_good_.emplace_back(address);
  if (token_good_.size() > kGoodAddresses) token_good_.pop_front();
}

// Addresses and logins go through Printable before reaching the log. Each gate yields a line only
// when its per-key limit lets one through. An empty account logs only the address line.
void LoginGuardT::LogFailure(std::string_view account, std::string_view address) {
  const std::string addr = logger::Printable(address);
  if (auto line = by_address_.Pass(addr, "failed login from " + addr)) LOG_ERROR(*line);
  if (!account.empty()) {
    const std::string login = logger::Printable(account);
    if (auto line = by_account_.Pass(login, "failed login of user " + login)) LOG_ERROR(*line);
  }
}

// Resets counts, shares and good lists; last_sweep_ and the log gates keep their state.
void LoginGuardT::TEST_Clear() {
  std::lock_guard lk(mtx_);
  addresses_ = {};
  shares_.clear();
  overflow_ = {};
  tokens_ = {};
  good_.clear();
  token_good_.clear();
}

LoginGuardT& LoginGuard() {
  // Allocated once and never deleted, so no static destructor runs on it at exit.
  static LoginGuardT* g = new LoginGuardT();
  return *g;
}

cust_error::Result<UserT> CheckPasswordLogin(std::string_view login, std::string_view answer,
                                             std::span<const std::string> keys,
                                             std::string_view address, size_t* matched) {
  const std::string lower = LowerLogin(login);
  // Only logins that name an account are counted per account.
  const std::string account = Users.Get(lower) ? lower : std::string();
  const auto now = LoginGuardT::Clock::now();
  // A held login gets the same refusal as a wrong answer, so the client cannot tell the two apart.
  if (!LoginGuard().Admit(account, address, now)) {
    return cust_error::Fail(cust_error::IncorrectLoginOrPassword);
  }
  // With an empty key list the loop does not run, and this refusal is counted as a failure.
  cust_error::Result<UserT> user = cust_error::Fail(cust_error::IncorrectLoginOrPassword);
  // Tries each one-time key in turn; the first match sets *matched and ends the loop.
  for (size_t i = 0; i < keys.size(); ++i) {
    user = Users.ValidateLogin(lower, answer, keys[i]);
    if (user) {
      if (matched) *matched = i;
      break;
    }
    // A disabled account is refused whatever the key.
    if (!user.error().Is(cust_error::IncorrectLoginOrPassword)) break;
  }
  // The outcome is recorded with the admission's now, so any window is measured from the start of
  // the check.
  if (user) {
    LoginGuard().Succeeded(account, address, now);
  } else {
    LoginGuard().Failed(account, address, now);
  }
  return user;
}

cust_error::Result<UserT> CheckTokenLogin(std::string_view token, std::string_view address) {
  const auto now = LoginGuardT::Clock::now();
  if (!LoginGuard().AdmitToken(address, now)) {
    return cust_error::Fail(cust_error::IncorrectUserToken);
  }
  auto user = Users.ValidateToken(token);
  if (user) {
    // The account is known only once the token has been found, so the found user's login names it.
    LoginGuard().SucceededToken(user->Login, address, now);
  } else {
    LoginGuard().FailedToken(address, now);
  }
  return user;
}

}  // namespace korvald::users
