// RunKeeperT: the monitor threads of the task runs in progress, so that none outlives the
// process's shutdown. Each run's monitor thread owns the run's thread; ending a monitor's wait
// (its stop token) makes it stop the run, wait for it and release what the run held.
//
// Launch reaps the monitors that have finished. StopAll requests every monitor to stop and joins
// them; a run stopped this way ends as a "Stop" does. Wait joins the monitors that finish on
// their own (tests).
//
// Thread-safety: every member is safe from any thread; a monitor must not call StopAll or Wait.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace korvald::tasks {

class RunKeeperT {
 public:
  ~RunKeeperT() { StopAll(); }

  // Starts `monitor` on a thread of its own.
  void Launch(std::function<void(std::stop_token)> monitor);
  void StopAll();
  // Joins every monitor, waiting for each to finish by itself.
  void Wait();
  // Monitors not reaped yet (finished or not).
  size_t Count() const;

 private:
  struct EntryT {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  // REQUIRES: mtx_ held.
  void ReapLocked();

  mutable std::mutex mtx_;
  std::list<EntryT> runs_;  // guarded by mtx_
};

// The keeper of the process's runs.
RunKeeperT& Runs();

}  // namespace korvald::tasks
