#include "web_client_api/session.h"

#include <utility>

#include "Velkorn/bases.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"

namespace korvald::web_client_api {

SessionT::SessionT(std::string user, int64_t eventKey, std::stop_token stop, uint64_t accountId)
    : user_(std::move(user)), eventKey_(eventKey), stop_(std::move(stop)), accountId_(accountId) {}

bool SessionT::Holds(const std::string& name) const {
  std::shared_lock lock(socketLock_);
  return bases_.count(name) != 0;
}

std::vector<std::string> SessionT::HeldBases() const {
  std::shared_lock lock(socketLock_);
  std::vector<std::string> out;
  out.reserve(bases_.size());
  for (const auto& [name, unused] : bases_) out.push_back(name);
  return out;
}

cust_error::Status SessionT::ConnectBase(const std::string& name) {
  std::lock_guard connect(connectMx_);
  if (Holds(name)) return cust_error::Fail(cust_error::BaseAlreadyConnect);
  if (auto st = velkorn::Bases.Connect(name, eventKey_); !st) return st;
  std::unique_lock lock(socketLock_);
  bases_.emplace(name, name);
  return {};
}

cust_error::Status SessionT::DisconnectBase(const std::string& name) {
  std::lock_guard connect(connectMx_);
  {
    std::unique_lock lock(socketLock_);
    if (bases_.erase(name) == 0) return {};
  }
  // A close that could not write everything back is told, not acknowledged.
  cust_error::Status closed;
  if (auto st = velkorn::Bases.Disconnect(name, eventKey_, &closed); !st) return st;
  return closed;
}

cust_error::Status SessionT::EnsureBase(const std::shared_ptr<velkorn::Velkorn>& db,
                                        const std::string& name) {
  std::lock_guard connect(connectMx_);
  const bool held = Holds(name);
  if (held && db != nullptr && !db->IsClose()) return {};
  // A held base whose engine is gone (closed by a repair or a failed open) is connected again
  // only through the one holding the socket already has: a second Connect would leave a count
  // that no teardown releases.
  if (held) {
    if (auto st = velkorn::Bases.Disconnect(name, eventKey_); !st) {
      LOG_DEBUG("base disconnect error;", st.error().Message());
    }
    std::unique_lock lock(socketLock_);
    bases_.erase(name);
  }
  if (auto st = velkorn::Bases.Connect(name, eventKey_); !st) return st;
  std::unique_lock lock(socketLock_);
  bases_.emplace(name, name);
  return {};
}

void SessionT::DisconnectAll() {
  std::lock_guard connect(connectMx_);
  std::map<std::string, std::string> held;
  {
    std::unique_lock lock(socketLock_);
    held.swap(bases_);
  }
  for (const auto& [name, unused] : held) {
    if (auto st = velkorn::Bases.Disconnect(name, eventKey_); !st) {
      LOG_ERROR("base disconnect error; " + st.error().Message());
    }
  }
}

}  // namespace korvald::web_client_api
