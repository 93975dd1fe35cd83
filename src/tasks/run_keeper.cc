/*
 * Keeps each monitor's jthread in a list under one mutex: finished entries are reaped when their
 * done flag is set, and StopAll and Wait swap the list out so that joining happens without the
 * mutex.
 */
#include "tasks/run_keeper.h"

namespace korvald::tasks {

void RunKeeperT::Launch(std::function<void(std::stop_token)> monitor) {
  std::lock_guard lk(mtx_);
  ReapLocked();
  EntryT& e = runs_.emplace_back();
  // The lambda holds its own share of the done flag, so setting it stays valid even while
  // ReapLocked removes the entry.
  e.thread = std::jthread([done = e.done, fn = std::move(monitor)](std::stop_token st) {
    fn(st);
    done->store(true);
  });
}

void RunKeeperT::ReapLocked() {
  runs_.remove_if([](EntryT& e) { return e.done->load(); });  // a jthread joins on removal
}

void RunKeeperT::StopAll() {
  std::list<EntryT> all;
  {
    std::lock_guard lk(mtx_);
    all.swap(runs_);
  }
  for (auto& e : all) e.thread.request_stop();
  all.clear();  // joins
}

void RunKeeperT::Wait() {
  std::list<EntryT> all;
  {
    std::lock_guard lk(mtx_);
    all.swap(runs_);
  }
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

size_t RunKeeperT::Count() const {
  std::lock_guard lk(mtx_);
  return runs_.size();
}

RunKeeperT& Runs() {
  static RunKeeperT keeper;
  return keeper;
}

}  // namespace korvald::tasks
