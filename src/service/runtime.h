// The process's task runtime: the network threads, each running its own io_context (one thread,
// concurrency hint 1), and a separate pool for blocking engine and store work, so that a slow disk
// never stalls a socket. Network code co_awaits RunBlocking(...) (blocking.h) to run work on the
// pool; the work's result comes back to the context the coroutine runs on.
//
// Io() hands out the network contexts round robin: a connection's socket, its timers and its
// coroutine all live on the context it was given, so its handlers run on that context's one
// thread and a post between them never wakes another thread. Before Start, Io() is the first
// context; what is made on it runs once the first thread starts.
//
// Lifecycle: Start once (from the entry point, with the configured thread count), then Stop once
// at shutdown (stops every context and joins its thread, then joins the pool). Between the two,
// any thread may call Io() and Pool(). Thread-safety: the object is process-wide and its methods
// are safe from any thread.
#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/serial_lane.h"

namespace korvald::service {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `threads` network threads (at least one), each with its own context.
  void Start(unsigned threads);
  // Adds threads up to `threads` while running; a smaller count takes effect at the next start.
  void Grow(unsigned threads);
  void Stop();

  // The next network context, round robin over the running ones.
  boost::asio::io_context& Io();
  boost::asio::thread_pool& Pool() { return *pool_; }
  // The lane of the blocking pool for the writes of one base (`key`: its engine). Bases share
  // kWriteLanes lanes by their key, so the writes of two bases may wait for each other.
  static constexpr size_t kWriteLanes = 16;
  SerialLane& WriteLane(const void* key);
  unsigned Threads() const;

 private:
  struct Net {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  // Starts one more network thread. REQUIRES: mu_ held.
  void AddThread();

  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::array<std::unique_ptr<SerialLane>, kWriteLanes> lanes_;  // on pool_
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Net>> nets_;  // guarded by mu_; never shrinks (objects live on them)
  unsigned running_ = 0;                   // the first running_ of nets_ have a thread; mu_
  unsigned next_ = 0;                      // the context Io() gives next; mu_
};

// The process-wide runtime.
Runtime& Rt();

}  // namespace korvald::service
