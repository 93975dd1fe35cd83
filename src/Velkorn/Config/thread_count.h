// The number of operating-system threads that run the server's tasks.
//
// The configuration's `cpu` is stored as given; the count actually applied is at most
// kMaxThreads, and a value of 0 or below leaves the current count unchanged. The entry point
// owns the thread pool: it applies the count at start-up and registers an applier so that SetCPU
// can change the count while the server runs.
//
// Thread-safety: all functions may be called from any thread. The applier runs under the
// configuration lock (SetCPU holds it), so it must not read the configuration itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace korvald::config {

inline constexpr int kMaxThreads = 256;

// The count to apply for a `cpu` value: nothing for 0 or below, else the value capped at
// kMaxThreads.
std::optional<int> AppliedThreadCount(int64_t cpu);

// Installs (or, with an empty function, removes) the function that changes the thread count.
void SetThreadCountApplier(std::function<void(int)> applier);

// Calls the applier with AppliedThreadCount(cpu) when there is a count and an applier.
void ApplyThreadCount(int64_t cpu);

}  // namespace korvald::config
