// Work shared over the load client's connections: series ids 1..S dealt round-robin, and one
// thread per connection.
//
// Thread-safety: RunWorkers calls fn from n threads at once; fn must keep their work apart.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "load/wire.h"

namespace korvald::load {

// The series ids of worker `worker` of `workers`.
std::vector<int64_t> SeriesOf(int64_t series, int workers, int worker);

// Runs fn(worker) for worker 0..n-1 on n threads and returns the first failure.
Status RunWorkers(int n, const std::function<Status(int)>& fn);

}  // namespace korvald::load
