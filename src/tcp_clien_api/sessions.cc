#include "tcp_clien_api/sessions.h"

#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/logger/logger.h"

namespace korvald::tcp_clien_api {

cust_error::Result<std::string> SessionsT::NewLiveKey() {
  std::lock_guard lk(mtx_);
  for (;;) {
    auto key = util::GenTcpSessionKey();
    if (!key) return key;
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
    int64_t expires =
        duration_cast<seconds>((it->second.DropTime + kTimeOut).time_since_epoch()).count();
    if (expires >= now_s) {
      ++it;
      continue;
    }
    // One holding per base name: ids 5 and 6 of one base release its key once.
    for (int64_t key : DistinctKeys(it->second.Dbs)) {
      if (auto st = dbs.Disconnect(key); !st) LOG_ERROR(st.error().Message());
    }
    it = parked_.erase(it);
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
  static SessionsT* s = new SessionsT();
  return *s;
}

}  // namespace korvald::tcp_clien_api
