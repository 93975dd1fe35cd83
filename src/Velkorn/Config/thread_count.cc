/*
 * Maps the cpu setting to a thread count and forwards it to one registered applier under a mutex.
 */
#include "Velkorn/Config/thread_count.h"

#include <mutex>
#include <utility>

namespace korvald::config {
namespace {

std::mutex applier_mu;
std::function<void(int)> applier;  // guarded by applier_mu

}  // namespace

std::optional<int> AppliedThreadCount(int64_t cpu) {
  if (cpu <= 0) return std::nullopt;
  // Example: 8 gives 8, and 300 gives 256.
  return cpu > kMaxThreads ? kMaxThreads : static_cast<int>(cpu);
}

void SetThreadCountApplier(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> lock(applier_mu);
  applier = std::move(fn);
}

void ApplyThreadCount(int64_t cpu) {
  std::optional<int> n = AppliedThreadCount(cpu);
  if (!n) return;
  std::lock_guard<std::mutex> lock(applier_mu);
  // The applier runs with applier_mu held, so it must not call SetThreadCountApplier.
  if (applier) applier(*n);
}

}  // namespace korvald::config
