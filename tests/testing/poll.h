// Waiting in a test for what another thread or process does: a condition polled until it holds
// or a deadline passes. The caller asserts the result, so a condition that never comes fails the
// test rather than hanging it, and a test never goes on before what it waits for has happened.
#pragma once

#include <chrono>
#include <thread>

namespace korvald::testing {

// Calls `done` every `step` until it returns true (then true) or `timeout` has passed (then
// false, after one last call).
template <typename Pred>
bool PollUntil(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace korvald::testing
