#include "service/runtime.h"

#include <algorithm>

namespace korvald::service {

std::function<void()> RunServer;
std::function<void()> StopServer;

Runtime::Runtime() {
  unsigned blocking = std::max(4u, std::thread::hardware_concurrency());
  pool_ = std::make_unique<boost::asio::thread_pool>(blocking);
}

Runtime::~Runtime() { Stop(); }

void Runtime::Start(unsigned threads) {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return;
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Grow(unsigned threads) {
  std::lock_guard lk(mu_);
  if (threads_.empty()) return;  // not started, or stopped
  while (threads_.size() < threads) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  guard_.reset();
  io_.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

Runtime& Rt() {
  static Runtime* rt = new Runtime();  // never destroyed: threads may still run at exit
  return *rt;
}

}  // namespace korvald::service
