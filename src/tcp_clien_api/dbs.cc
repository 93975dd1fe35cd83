/*
 * Keeps one shared holding per base name behind a mutex. Connect reuses or creates an entry under
 * a fresh key, Disconnect counts holders down and releases the base through the registry on the
 * last one, and Get returns a key's engine object.
 */
#include "tcp_clien_api/dbs.h"

#include <limits>

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;

void DBsT::SetRegistry(std::shared_ptr<BaseRegistryI> registry) {
  std::lock_guard lk(m_);
  registry_ = std::move(registry);
}

cust_error::Result<int64_t> DBsT::Connect(const std::string& name) {
  std::lock_guard lk(m_);
  if (auto it = h_.find(name); it != h_.end()) {
    // A held name just gains a holder, even one left at count 0 after a failed release.
    ++s_[it->second].count;
    return it->second;
  }
  if (!registry_) return Fail(Error::Plain("base registry not available"));
  auto db = registry_->Connect(name);
  if (!db) return Fail(db.error());
  int64_t key = next_key_;
  // Keys run from 0 to max-1, then wrap back to 0.
  next_key_ = key == std::numeric_limits<int64_t>::max() - 1 ? 0 : key + 1;
  h_[name] = key;
  s_[key] = StoreT{*db, name, 1};
  return key;
}

cust_error::Status DBsT::Disconnect(int64_t key, cust_error::Status* closed) {
  std::lock_guard lk(m_);
  auto it = s_.find(key);
  if (it == s_.end()) {
    return Fail(Error::NotFound("not close connection on id:" + std::to_string(key)));
  }
  if (it->second.count > 1) {
    --it->second.count;
    return {};
  }
  // The last holder, or a retry after a release that failed: the entry stays (with no holder)
  // until the base registry has let the base go, so that the retry releases it.
  it->second.count = 0;
  if (registry_) {
    if (auto st = registry_->Disconnect(it->second.key, closed); !st) return st;
  }
  it->second.DB.reset();
  h_.erase(it->second.key);
  s_.erase(it);
  return {};
}

cust_error::Result<EnginePtr> DBsT::Get(int64_t key) const {
  std::lock_guard lk(m_);
  auto it = s_.find(key);
  if (it == s_.end()) {
    return Fail(Error::NotFound("connection not found on id:" + std::to_string(key)));
  }
  return it->second.DB;
}

int64_t DBsT::TEST_Count(int64_t key) const {
  std::lock_guard lk(m_);
  auto it = s_.find(key);
  return it == s_.end() ? 0 : it->second.count;
}

void DBsT::TEST_Clear() {
  std::lock_guard lk(m_);
  h_.clear();
  s_.clear();
}

DBsT& DBs() {
  // Never deleted, so it stays usable at program exit.
  static DBsT* d = new DBsT();
  return *d;
}

}  // namespace korvald::tcp_clien_api
