// The process's task runtime: one io_context for all network I/O, run by a fixed number of
// threads, and a separate pool for blocking engine and store work, so that a slow disk never
// stalls a socket. Network code co_awaits Blocking(...) to run work on the pool.
//
// Lifecycle: Start once (from the entry point, with the configured thread count), then Stop once
// at shutdown (stops the io_context and joins its threads, then joins the pool). Between the two,
// any thread may call Io() and Pool(). Thread-safety: the object is process-wide and its methods
// are safe from any thread after Start.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvald::service {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void Start(unsigned threads);
  // Adds threads up to `threads` while running; a smaller count takes effect at the next start.
  void Grow(unsigned threads);
  void Stop();

  boost::asio::io_context& Io() { return io_; }
  boost::asio::thread_pool& Pool() { return *pool_; }
  unsigned Threads() const {
    std::lock_guard lk(mu_);
    return static_cast<unsigned>(threads_.size());
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// The process-wide runtime.
Runtime& Rt();

}  // namespace korvald::service
