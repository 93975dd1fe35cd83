/*
 * Keeps a mutex-guarded registry of logged-in connections under tickets that WatchConnection hands
 * out and UnwatchConnection withdraws, each bound to its account ID and login. An observer
 * attached by StartAccountWatch answers UpdateUser and RemoveUser events by posting
 * DropStaleSessions to the runtime pool instead of running it in Notify. DropStaleSessions copies
 * the list under the mutex, closes the streams whose accounts fail Acting without holding it, then
 * drops the parked sessions whose credentials no longer hold.
 */
#include "tcp_clien_api/account_watch.h"

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event/event_system.h"
#include "service/runtime.h"
#include "tcp_clien_api/dbs.h"
#include "tcp_clien_api/sessions.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

struct Watched {
  std::weak_ptr<StreamI> stream;
  uint64_t account_id = 0;
  std::string login;  // the login the connection logged in with
};

struct Registry {
  std::mutex mx;
  // Guarded by mx.
  uint64_t next = 0;
  std::map<uint64_t, Watched> list;
  int64_t key = event::EventSystemT::kNoKey;  // the watch's observer key
};

Registry& R() {
  // Created once and never deleted, so the registry stays usable during static destruction.
  static Registry* r = new Registry();
  return *r;
}

class AccountWatch : public event::ObserverI {
 public:
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    if (!Wants(ev->Type)) return;
    boost::asio::post(service::Rt().Pool(), [] { DropStaleSessions(); });
  }
  bool Wants(int64_t kind) const override {
    return kind == event::UpdateUser || kind == event::RemoveUser;
  }
};

}  // namespace

uint64_t WatchConnection(std::weak_ptr<StreamI> stream, const users::UserT& account) {
  std::lock_guard lk(R().mx);
  // Pre-increment starts tickets at 1, so 0 is never issued.
  const uint64_t ticket = ++R().next;
  R().list[ticket] = Watched{std::move(stream), account.ID, account.Login};
  return ticket;
}

void UnwatchConnection(uint64_t ticket) {
  std::lock_guard lk(R().mx);
  R().list.erase(ticket);
}

void DropStaleSessions() {
  std::vector<Watched> live;
  {
    std::lock_guard lk(R().mx);
    // Copies are taken so that Acting and Close run without holding mx.
    for (const auto& [ticket, w] : R().list) live.push_back(w);
  }
  for (const Watched& w : live) {
    // An expired stream is simply skipped.
    if (users::Users.Acting(w.account_id, w.login)) continue;
    // The connection's coroutine sees its stream closed and ends; its session is not parked.
    if (auto stream = w.stream.lock()) stream->Close();
  }
  Sessions().DropUnless(
      [](const users::UserT& account) { return users::Users.CredentialsHold(account); }, DBs());
}

void StartAccountWatch() {
  std::lock_guard lk(R().mx);
  // Attaching only while no key is held makes a repeated Start a no-op.
  if (R().key == event::EventSystemT::kNoKey) {
    R().key = event::Event().Attach(std::make_shared<AccountWatch>());
  }
}

void StopAccountWatch() {
  std::lock_guard lk(R().mx);
  event::Event().Detach(R().key);
  // Resetting the key lets a later StartAccountWatch attach again.
  R().key = event::EventSystemT::kNoKey;
}

}  // namespace korvald::tcp_clien_api
