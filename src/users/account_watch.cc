/*
 * Ends live holders whose account is gone and runs the registered sweeps after each account
 * change. Observer turns UpdateUser and RemoveUser events into Changed, which posts Drain to the
 * blocking pool only when no run is pending; Drain repeats Check until every counted change is
 * answered. Check copies holders and sweeps under mtx_, asks the registry without it, then ends
 * the lost holders under it. Watch and AddSweep draw tickets from the one counter next_, so holder
 * and sweep tickets differ.
 */
#include "users/account_watch.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "Velkorn/Util/debug_check.h"
#include "event/event_system.h"
#include "service/runtime.h"

namespace korvald::users {

class AccountWatchT::Observer : public event::ObserverI {
 public:
  explicit Observer(AccountWatchT& watch) : watch_(watch) {}
  void Notify(const std::shared_ptr<const event::EventT>& ev) override {
    if (Wants(ev->Type)) watch_.Changed();
  }
  bool Wants(int64_t kind) const override {
    return kind == event::UpdateUser || kind == event::RemoveUser;
  }

 private:
  AccountWatchT& watch_;
};

uint64_t AccountWatchT::Watch(uint64_t id, std::string login, std::function<void()> end) {
  std::lock_guard lk(mtx_);
  const uint64_t ticket = ++next_;
  holders_.emplace(ticket, HolderT{id, std::move(login), std::move(end)});
  ++watched_;
  CheckInvariants();
  return ticket;
}

void AccountWatchT::Unwatch(uint64_t ticket) {
  std::lock_guard lk(mtx_);
  // A holder ended by the watch is no longer there.
  unwatched_ += holders_.erase(ticket);
  CheckInvariants();
}

uint64_t AccountWatchT::AddSweep(std::function<void()> sweep) {
  std::lock_guard lk(mtx_);
  // Only the first sweep attaches the observer; key_ keeps its key for RemoveSweep.
  if (sweeps_.empty()) key_ = event::Event().Attach(std::make_shared<Observer>(*this));
  const uint64_t ticket = ++next_;
  sweeps_.emplace(ticket, std::move(sweep));
  return ticket;
}

void AccountWatchT::RemoveSweep(uint64_t ticket) {
  std::lock_guard lk(mtx_);
  // An unknown ticket leaves the observer attached; only removing the last remaining sweep
  // detaches it.
  if (sweeps_.erase(ticket) == 0 || !sweeps_.empty()) return;
  event::Event().Detach(key_);
  key_ = event::EventSystemT::kNoKey;
}

void AccountWatchT::Changed() {
  // Only the change that finds the count at zero posts a Drain; later ones just raise the count
  // for the run already pending.
  if (changes_.fetch_add(1) == 0) boost::asio::post(service::Rt().Pool(), [this] { Drain(); });
}

void AccountWatchT::Drain() {
  // Every change counted before a run began is answered by it; one counted meanwhile by another.
  uint64_t answered = changes_.load();
  for (;;) {
    Check();
    // Example: Drain starts with 1 change; two more arrive during Check, making 3; fetch_sub(1)
    // returns 3, so left is 2 and Check runs again; then fetch_sub(2) leaves 0, Drain returns, and
    // the next change posts a new run.
    const uint64_t left = changes_.fetch_sub(answered) - answered;
    if (left == 0) return;
    answered = left;
  }
}

void AccountWatchT::Check() {
  struct Seen {
    uint64_t ticket, id;
    std::string login;
  };
  std::vector<Seen> seen;
  std::vector<std::function<void()>> sweeps;
  {
    std::lock_guard lk(mtx_);
    seen.reserve(holders_.size());
    for (const auto& [ticket, h] : holders_) seen.push_back(Seen{ticket, h.id, h.login});
    for (const auto& [ticket, sweep] : sweeps_) sweeps.push_back(sweep);
  }
  // The accounts are asked without the watch's mutex.
  std::vector<uint64_t> lost;
  for (const Seen& s : seen) {
    if (!accounts_.Acting(s.id, s.login)) lost.push_back(s.ticket);
  }
  {
    std::lock_guard lk(mtx_);
    for (uint64_t ticket : lost) {
      auto it = holders_.find(ticket);
      if (it == holders_.end()) continue;  // unwatched meanwhile, or ended by another run
      // Moved out before the erase so the callable stays alive while it runs after its map entry
      // is gone.
      const std::function<void()> end = std::move(it->second.end);
      holders_.erase(it);
      ++ended_;
      end();
    }
    CheckInvariants();
  }
  // Sweeps run from the copies taken earlier, so one removed meanwhile may still run this once.
  for (const auto& sweep : sweeps) sweep();
}

size_t AccountWatchT::TEST_Watched() const {
  std::lock_guard lk(mtx_);
  return holders_.size();
}

void AccountWatchT::CheckInvariants() const {
  KORVALD_DCHECK(watched_ == holders_.size() + ended_ + unwatched_,
                 "every holder watched is ended or unwatched once");
}

AccountWatchT& AccountWatch() {
  static auto* watch = new AccountWatchT(Users);
  return *watch;
}

}  // namespace korvald::users
