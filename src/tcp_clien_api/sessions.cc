/*
 * Keeps two sets under one mutex: the live session keys, and the parked sessions by key.
 * NewLiveKey draws keys until one is in neither set. Claim moves a parked session from the same
 * address to live; Unclaim and Park move a session back to parked. Sweep and DropUnless remove
 * parked sessions, and each removal releases the session's distinct DBs keys through ReleaseBases.
 */
#include "tcp_clien_api/sessions.h"

#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/logger/logger.h"
#include "tcp_clien_api/dbs.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

cust_error::Result<std::string> SessionsT::NewLiveKey() {
  std::lock_guard lk(mtx_);
  for (;;) {
    auto key = util::GenTcpSessionKey();
    if (!key) return key;
    // A draw that is already live or parked is thrown away and another is drawn, so no key names
    // two sessions.
    if (live_.count(*key) || parked_.count(*key)) continue;
    live_.insert(*key);
    return key;
  }
}

void SessionsT::DropLive(const std::string& key) {
  std::lock_guard lk(mtx_);
  live_.erase(key);
}

SessionsT::ResumeOutcome SessionsT::Claim(const std::string& key, const std::string& ip,
                                          SessionT* out) {
  std::lock_guard lk(mtx_);
  // Checked before the parked lookup. On every outcome but kResumed, `out` is left untouched.
  if (live_.count(key)) return ResumeOutcome::kBusy;
  auto it = parked_.find(key);
  if (it == parked_.end()) return ResumeOutcome::kUnknown;
  if (it->second.Ip != ip) return ResumeOutcome::kOtherAddress;
  *out = std::move(it->second);
  parked_.erase(it);
  live_.insert(key);
  return ResumeOutcome::kResumed;
}

void SessionsT::Unclaim(const std::string& key, SessionT session) {
  std::lock_guard lk(mtx_);
  live_.erase(key);
  parked_[key] = std::move(session);
}

void SessionsT::Park(const std::string& key, SessionT session) {
  std::lock_guard lk(mtx_);
  live_.erase(key);
  parked_[key] = std::move(session);
}

void SessionsT::Sweep(std::chrono::system_clock::time_point now, DBsT& dbs) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::lock_guard lk(mtx_);
  int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  for (auto it = parked_.begin(); it != parked_.end();) {
    // Example: DropTime at second 100 with kTimeOut 10 gives expires 110. A sweep at second 110
    // keeps the session, and one at 111 removes it. Both sides are truncated to whole seconds.
    int64_t expires =
        duration_cast<seconds>((it->second.DropTime + kTimeOut).time_since_epoch()).count();
    if (expires >= now_s) {
      ++it;
      continue;
    }
    ReleaseBases(it->second, dbs);
    it = parked_.erase(it);
  }
}

void SessionsT::DropUnless(const std::function<bool(const users::UserT& account)>& keep,
                           DBsT& dbs) {
  // Copies of the parked accounts, so that `keep` runs without the session lock held.
  std::map<std::string, users::UserT> stale;  // key -> account as parked
  {
    std::lock_guard lk(mtx_);
    for (const auto& [key, s] : parked_) stale.emplace(key, s.User);
  }
  for (auto it = stale.begin(); it != stale.end();) {
    // Accounts that pass `keep` leave the copy, so what remains are the sessions to drop.
    it = keep(it->second) ? stale.erase(it) : std::next(it);
  }
  // The lock is taken again because the parked set may have changed while `keep` ran.
  std::lock_guard lk(mtx_);
  for (const auto& [key, account] : stale) {
    auto it = parked_.find(key);
    // A session parked again under the key meanwhile is another one.
    if (it == parked_.end() || !(it->second.User == account)) continue;
    ReleaseBases(it->second, dbs);
    parked_.erase(it);
  }
}

void ReleaseBases(const SessionT& session, DBsT& dbs) {
  // One holding per base name: ids 5 and 6 of one base release its key once.
  for (int64_t key : DistinctKeys(session.Dbs)) {
    if (auto st = dbs.Disconnect(key); !st) LOG_ERROR(st.error().Message());
  }
}

bool SessionsT::TEST_IsLive(const std::string& key) const {
  std::lock_guard lk(mtx_);
  return live_.count(key) != 0;
}

bool SessionsT::TEST_IsParked(const std::string& key) const {
  std::lock_guard lk(mtx_);
  return parked_.count(key) != 0;
}

SessionsT& Sessions() {
  // Never deleted, so the reference stays valid for the whole run of the process.
  static SessionsT* s = new SessionsT();
  return *s;
}

void DropStaleSessions() {
  Sessions().DropUnless(
      [](const users::UserT& account) { return users::Users.CredentialsHold(account); }, DBs());
}

}  // namespace korvald::tcp_clien_api
