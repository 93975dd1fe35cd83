/*
 * Links account changes to the web API's session uids and open sockets. An event-bus observer
 * reacts to UpdateUser and RemoveUser: it drops the uids whose credentials no longer hold and
 * passes AccountActive to CloseWsUnless for the sockets. Start and Stop attach or detach that one
 * observer under a mutex.
 */
#include "web_client_api/account_watch.h"

#include <memory>
#include <mutex>

#include "event/event_system.h"
#include "users/logins.h"
#include "web_client_api/uid_store.h"
#include "web_client_api/ws_channel.h"

namespace korvald::web_client_api {

namespace {

class AccountWatch : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    if (Wants(ev->Type)) DropUnusableAccounts();
  }
  bool Wants(int64_t kind) const override {
    return kind == event::UpdateUser || kind == event::RemoveUser;
  }
};

struct WatchKey {
  std::mutex mx;
  int64_t key = event::EventSystemT::kNoKey;  // guarded by mx
};

WatchKey& Key() {
  // The key is allocated once and never destroyed, so it stays usable during static destruction.
  static WatchKey* k = new WatchKey();
  return *k;
}

}  // namespace

bool AccountActive(uint64_t id, const std::string& login) {
  return users::Users.Acting(id, login).has_value();
}

void DropUnusableAccounts() {
  SessionsKey().DropUnusable(
      [](const users::UserT& bound) { return users::Users.CredentialsHold(bound); });
  CloseWsUnless(AccountActive);
}

void StartAccountWatch() {
  std::lock_guard lk(Key().mx);
  // A watch is attached only while no key is held, so repeated starts attach a single watch.
  if (Key().key == event::EventSystemT::kNoKey) {
    Key().key = event::Event().Attach(std::make_shared<AccountWatch>());
  }
}

void StopAccountWatch() {
  std::lock_guard lk(Key().mx);
  event::Event().Detach(Key().key);
  Key().key = event::EventSystemT::kNoKey;
}

}  // namespace korvald::web_client_api
