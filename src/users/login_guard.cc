#include "users/login_guard.h"

#include <algorithm>
#include <cassert>

#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "users/logins.h"

namespace korvald::users {

namespace {

LoginGuardT::Clock::duration WindowAfter(uint32_t failures) {
  // REQUIRES: failures > kFreeFailures.
  const uint32_t doublings = std::min<uint32_t>(failures - LoginGuardT::kFreeFailures - 1, 8);
  return std::min(LoginGuardT::kFirstWindow * (1u << doublings), LoginGuardT::kMaxWindow);
}

}  // namespace

void LoginGuardT::Forget(Counts& counts, Clock::time_point now) {
  for (auto it = counts.begin(); it != counts.end();) {
    const bool idle = now - it->second.last > kForget && now >= it->second.refused_until;
    it = idle ? counts.erase(it) : std::next(it);
  }
}

LoginGuardT::Count* LoginGuardT::CountOf(Counts& counts, std::string_view key,
                                         Clock::time_point now) {
  std::string k(key);
  if (auto it = counts.find(k); it != counts.end()) return &it->second;
  if (counts.size() >= kMaxEntries) {
    // At most one walk a second, however many new keys come.
    if (now - last_forget_ < std::chrono::seconds(1)) return nullptr;
    last_forget_ = now;
    Forget(accounts_, now);
    Forget(addresses_, now);
    if (counts.size() >= kMaxEntries) return nullptr;
  }
  Count* c = &counts[k];
  // What the guard keeps stays bounded.
  assert(counts.size() <= kMaxEntries);
  return c;
}

void LoginGuardT::Add(Count& c, Clock::time_point now) {
  if (now - c.last > kForget) c.failures = 0;
  if (c.failures < UINT32_MAX) ++c.failures;
  c.last = now;
  if (c.failures > static_cast<uint32_t>(kFreeFailures)) {
    c.refused_until = now + WindowAfter(c.failures);
  }
  // No count holds its key back for longer than the bound past its last failure.
  assert(c.refused_until <= c.last + kMaxWindow);
}

bool LoginGuardT::Admit(std::string_view account, std::string_view address, Clock::time_point now) {
  bool held = false;
  {
    std::lock_guard lk(mtx_);
    if (auto it = addresses_.find(std::string(address)); it != addresses_.end()) {
      held = now < it->second.refused_until;
    }
    if (!held && !account.empty()) {
      auto it = accounts_.find(std::string(account));
      if (it != accounts_.end() && now < it->second.refused_until) {
        auto good = good_.find(it->first);
        held = good == good_.end() ||
               std::find(good->second.begin(), good->second.end(), address) == good->second.end();
      }
    }
  }
  if (held) LogFailure(account, address);
  return !held;
}

void LoginGuardT::Failed(std::string_view account, std::string_view address,
                         Clock::time_point now) {
  {
    std::lock_guard lk(mtx_);
    if (Count* c = CountOf(addresses_, address, now)) Add(*c, now);
    if (!account.empty()) {
      if (Count* c = CountOf(accounts_, account, now)) Add(*c, now);
    }
  }
  LogFailure(account, address);
}

void LoginGuardT::Succeeded(std::string_view account, std::string_view address,
                            Clock::time_point now) {
  (void)now;
  std::lock_guard lk(mtx_);
  addresses_.erase(std::string(address));
  accounts_.erase(std::string(account));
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

void LoginGuardT::LogFailure(std::string_view account, std::string_view address) {
  const std::string addr = logger::Printable(address);
  if (auto line = by_address_.Pass(addr, "failed login from " + addr)) LOG_ERROR(*line);
  if (!account.empty()) {
    const std::string login = logger::Printable(account);
    if (auto line = by_account_.Pass(login, "failed login of user " + login)) LOG_ERROR(*line);
  }
}

void LoginGuardT::TEST_Clear() {
  std::lock_guard lk(mtx_);
  accounts_.clear();
  addresses_.clear();
  good_.clear();
}

LoginGuardT& LoginGuard() {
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
  if (!LoginGuard().Admit(account, address, now)) {
    return cust_error::Fail(cust_error::IncorrectLoginOrPassword);
  }
  cust_error::Result<UserT> user = cust_error::Fail(cust_error::IncorrectLoginOrPassword);
  for (size_t i = 0; i < keys.size(); ++i) {
    user = Users.ValidateLogin(lower, answer, keys[i]);
    if (user) {
      if (matched) *matched = i;
      break;
    }
    // A disabled account is refused whatever the key.
    if (!user.error().Is(cust_error::IncorrectLoginOrPassword)) break;
  }
  if (user) {
    LoginGuard().Succeeded(account, address, now);
  } else {
    LoginGuard().Failed(account, address, now);
  }
  return user;
}

cust_error::Result<UserT> CheckTokenLogin(std::string_view token, std::string_view address) {
  const auto now = LoginGuardT::Clock::now();
  if (!LoginGuard().Admit({}, address, now))
    return cust_error::Fail(cust_error::IncorrectUserToken);
  auto user = Users.ValidateToken(token);
  if (user) {
    LoginGuard().Succeeded(user->Login, address, now);
  } else {
    LoginGuard().Failed({}, address, now);
  }
  return user;
}

}  // namespace korvald::users
