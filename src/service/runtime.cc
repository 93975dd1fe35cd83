/*
 * Holds the network contexts and the blocking pool behind one mutex. Start and Grow add threads
 * through AddThread, Io() picks a running context round robin, and Stop stops the contexts, joins
 * their threads and resets the counts, so a later Start reuses the same Net objects. The two
 * server hooks are also defined here.
 */
#include "service/runtime.h"

#include <algorithm>

namespace korvald::service {

std::function<void()> RunServer;
std::function<void()> StopServer;

Runtime::Runtime() {
  // hardware_concurrency may return 0; the max keeps the pool at four threads or more.
  unsigned blocking = std::max(4u, std::thread::hardware_concurrency());
  pool_ = std::make_unique<boost::asio::thread_pool>(blocking);
  for (auto& lane : lanes_) lane = std::make_unique<SerialLane>(*pool_);
  // One Net exists before Start, so Io() always has a context to return.
  nets_.push_back(std::make_unique<Net>());
}

Runtime::~Runtime() { Stop(); }

void Runtime::AddThread() {
  // Reuses the Nets of an earlier run and appends only when every one is already running.
  if (running_ == nets_.size()) nets_.push_back(std::make_unique<Net>());
  Net& n = *nets_[running_++];
  // Clears the stopped state an earlier Stop left; without it, run would return at once.
  n.io.restart();
  // The guard keeps run from returning while the context has no work.
  n.guard.emplace(n.io.get_executor());
  n.thread = std::thread([&io = n.io] { io.run(); });
}

void Runtime::Start(unsigned threads) {
  std::lock_guard lk(mu_);
  if (running_ != 0) return;
  threads = std::max(threads, 1u);
  while (running_ < threads) AddThread();
}

void Runtime::Grow(unsigned threads) {
  std::lock_guard lk(mu_);
  if (running_ == 0) return;  // not started, or stopped
  while (running_ < threads) AddThread();
}

void Runtime::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (unsigned k = 0; k < running_; ++k) {
      Net& n = *nets_[k];
      n.guard.reset();
      n.io.stop();
      threads.push_back(std::move(n.thread));
    }
    running_ = 0;
    next_ = 0;
  }
  // Joined outside the lock: a handler still running that calls Io() needs mu_, and joining under
  // it could wait forever.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

boost::asio::io_context& Runtime::Io() {
  std::lock_guard lk(mu_);
  if (running_ == 0) return nets_.front()->io;
  // For example, with running_ 3 and next_ 2 this returns context 2 and next_ becomes 0.
  Net& n = *nets_[next_ % running_];
  next_ = (next_ + 1) % running_;
  return n.io;
}

static_assert(Runtime::kWriteLanes == 16, "WriteLane keeps the hash's top four bits");

SerialLane& Runtime::WriteLane(const void* key) {
  const auto k = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key) >> 4);
  // The shift drops low bits that alignment keeps equal; the multiply mixes the rest, and the top
  // four bits of the product (>> 60) pick a lane from 0 to 15.
  return *lanes_[(k * 0x9E3779B97F4A7C15ull) >> 60];
}

unsigned Runtime::Threads() const {
  std::lock_guard lk(mu_);
  return running_;
}

Runtime& Rt() {
  static Runtime* rt = new Runtime();  // never destroyed: threads may still run at exit
  return *rt;
}

}  // namespace korvald::service
