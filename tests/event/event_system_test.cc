#include "event/event_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace korvald::event {
namespace {

// An observer as a websocket session makes one: Notify only records (stands for the enqueue),
// and does nothing once its socket is closed.
class Recorder : public ObserverI {
 public:
  void Notify(const std::shared_ptr<const EventT>& ev) override {
    if (closed_.load()) return;
    std::lock_guard<std::mutex> lock(mtx_);
    got_.push_back(ev->Type);
  }
  void Close() { closed_.store(true); }
  std::vector<int64_t> Got() {
    std::lock_guard<std::mutex> lock(mtx_);
    return got_;
  }

 private:
  std::atomic<bool> closed_{false};
  std::mutex mtx_;
  std::vector<int64_t> got_;
};

EventT Ev(int64_t type) { return EventT{type, nullptr}; }

TEST(EventSystemTest, KeyRules) {
  EventSystemT bus;
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>(),
       c = std::make_shared<Recorder>();
  const int64_t ka = bus.Attach(a), kb = bus.Attach(b), kc = bus.Attach(c);
  EXPECT_EQ(ka, 0);
  EXPECT_EQ(kb, 1);
  EXPECT_EQ(kc, 2);
  EXPECT_EQ(bus.Attach(nullptr), EventSystemT::kNoKey);

  bus.Publish(Ev(AddBase), kb);                       // b made the change: it hears nothing
  bus.Publish(Ev(UpdateBase), EventSystemT::kNoKey);  // from a sessionless publisher: everyone
  bus.Send(Ev(BaseStatus), kc);
  bus.Send(Ev(TaskStatus), 77);  // no observer: nothing
  bus.Detach(ka);
  bus.Detach(ka);
  bus.Publish(Ev(RemoveBase), EventSystemT::kNoKey);

  EXPECT_EQ(a->Got(), (std::vector<int64_t>{AddBase, UpdateBase}));
  EXPECT_EQ(b->Got(), (std::vector<int64_t>{UpdateBase, RemoveBase}));
  EXPECT_EQ(c->Got(), (std::vector<int64_t>{AddBase, UpdateBase, BaseStatus, RemoveBase}));
  EXPECT_EQ(bus.ObserverCount(), 2u);
}

// Listening(kind, key) answers whether Publish(ev, key) would reach an observer that wants the
// kind: checked against what such observers record, for every publisher key and a kind wanted by
// all, one wanted by few and one beyond the known kinds, as observers come and go.
TEST(EventSystemTest, ListeningAgreesWithPublish) {
  // Records only the kinds it wants, as the account watches do.
  class Picky : public Recorder {
   public:
    explicit Picky(int64_t kind) : kind_(kind) {}
    void Notify(const std::shared_ptr<const EventT>& ev) override {
      if (Wants(ev->Type)) Recorder::Notify(ev);
    }
    bool Wants(int64_t kind) const override { return kind == kind_; }

   private:
    int64_t kind_;
  };
  EventSystemT bus;
  auto all = std::make_shared<Recorder>();
  auto users = std::make_shared<Picky>(UpdateUser), tasks = std::make_shared<Picky>(TaskStatus);
  auto heard = [&] { return all->Got().size() + users->Got().size() + tasks->Got().size(); };
  auto check = [&](const char* state, std::vector<int64_t> keys) {
    for (int64_t kind : {int64_t{UpdateUser}, int64_t{AddSeries}, int64_t{99}}) {
      for (int64_t key : keys) {
        SCOPED_TRACE(std::string(state) + ", kind " + std::to_string(kind) + ", publisher key " +
                     std::to_string(key));
        const bool listening = bus.Listening(kind, key);
        const size_t before = heard();
        bus.Publish(Ev(kind), key);
        EXPECT_EQ(listening, heard() > before);
      }
    }
  };
  check("no observers", {EventSystemT::kNoKey, 0, 5});
  const int64_t ku = bus.Attach(users);
  check("one that wants user changes", {EventSystemT::kNoKey, ku, ku + 1});
  const int64_t kt = bus.Attach(tasks);
  check("two that want one kind each", {EventSystemT::kNoKey, ku, kt});
  const int64_t ka = bus.Attach(all);
  check("and one that wants all", {EventSystemT::kNoKey, ku, kt, ka});
  bus.Detach(ku);
  check("the user watch detached", {EventSystemT::kNoKey, ku, kt, ka});
  bus.Detach(kt);
  check("only the one that wants all", {EventSystemT::kNoKey, ka});
  bus.Detach(ka);
  check("all detached", {EventSystemT::kNoKey, ka});
}

TEST(EventSystemTest, KeysWrapAndSkipKeysInUse) {
  EventSystemT bus;
  auto o = std::make_shared<Recorder>();
  EXPECT_EQ(bus.Attach(o), 0);
  EXPECT_EQ(bus.Attach(o), 1);
  bus.TEST_SetNextKey(EventSystemT::kMaxKey);
  EXPECT_EQ(bus.Attach(o), EventSystemT::kMaxKey);
  EXPECT_EQ(bus.Attach(o), 2);  // 0 and 1 are still held
  bus.Detach(0);
  bus.TEST_SetNextKey(EventSystemT::kMaxKey);
  EXPECT_EQ(bus.Attach(o), 0);  // kMaxKey is held: wrap to the free 0
}

// Observers are called outside the bus lock: one that waits for another thread's Attach inside
// Notify would deadlock otherwise.
TEST(EventSystemTest, ObserversRunOutsideTheLock) {
  EventSystemT bus;
  struct Waiter : ObserverI {
    std::mutex m;
    std::condition_variable cv;
    bool attached = false;
    bool saw_attach = false;
    void Notify(const std::shared_ptr<const EventT>&) override {
      std::unique_lock<std::mutex> lock(m);
      saw_attach = cv.wait_for(lock, std::chrono::seconds(10), [this] { return attached; });
    }
  };
  auto w = std::make_shared<Waiter>();
  bus.Attach(w);
  std::thread other([&] {
    bus.Attach(std::make_shared<Recorder>());
    std::lock_guard<std::mutex> lock(w->m);
    w->attached = true;
    w->cv.notify_all();
  });
  bus.Publish(Ev(AddUser), EventSystemT::kNoKey);
  other.join();
  EXPECT_TRUE(w->saw_attach);
}

// Publishers race sessions that come and go. A session's last reference may be dropped by a
// publisher after Detach (ASan checks no call reaches a freed observer); every observer that
// stays attached sees each publisher's events in that publisher's order.
TEST(EventSystemTest, ConcurrentPublishAndDetach) {
  EventSystemT bus;
  constexpr int kPublishers = 3, kEvents = 300;
  auto stay = std::make_shared<Recorder>();
  bus.Attach(stay);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      auto s = std::make_shared<Recorder>();
      const int64_t key = bus.Attach(s);
      std::this_thread::yield();
      s->Close();  // the socket closes first, then detaches
      bus.Detach(key);
    }
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&bus, p] {
      for (int i = 0; i < kEvents; ++i) bus.Publish(Ev(p * kEvents + i), EventSystemT::kNoKey);
    });
  }
  for (auto& t : pubs) t.join();
  done.store(true);
  churn.join();

  std::vector<int64_t> got = stay->Got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kPublishers * kEvents));
  std::vector<int64_t> last(kPublishers, -1);
  for (int64_t t : got) {
    const int64_t p = t / kEvents;
    EXPECT_GT(t, last[p]);
    last[p] = t;
  }
  EXPECT_EQ(bus.ObserverCount(), 1u);
}

TEST(EventJsonTest, FieldsInDeclarationOrderParamsAscending) {
  OutPacketT p;
  p.Command = "addBase";
  p.Param["zeta"] = 1;
  p.Param["alpha"] = "x";
  p.Param["mid"] = nlohmann::ordered_json{{"b", 1}, {"a", 2}};
  EventT ev{AddBase, p};
  EXPECT_EQ(nlohmann::ordered_json(ev).dump(),
            R"({"type":0,"event":{"cmd":"addBase","id":"","p":{"alpha":"x","mid":{"b":1,"a":2},)"
            R"("zeta":1},"code":0,"desc":""}})");
}

}  // namespace
}  // namespace korvald::event
