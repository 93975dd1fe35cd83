/*
 * Deals series ids round-robin to workers and runs one thread per worker; after every thread has
 * joined, it returns the failed Status of the lowest-numbered worker that failed.
 */
#include "load/workers.h"

#include <thread>

namespace korvald::load {

std::vector<int64_t> SeriesOf(int64_t series, int workers, int worker) {
  std::vector<int64_t> ids;
  // Worker w gets ids w+1, w+1+workers, and so on. For example, 7 series over 3 workers gives
  // worker 1 the ids 2 and 5.
  for (int64_t s = 1 + worker; s <= series; s += workers) ids.push_back(s);
  return ids;
}

Status RunWorkers(int n, const std::function<Status(int)>& fn) {
  std::vector<std::thread> threads;
  // Each thread writes only its own pre-sized slot, so the vector never grows while threads run.
  std::vector<Status> results(static_cast<size_t>(n));
  for (int w = 0; w < n; ++w)
    threads.emplace_back([&, w] { results[static_cast<size_t>(w)] = fn(w); });
  for (auto& t : threads) t.join();
  for (auto& r : results)
    if (!r) return r;
  return {};
}

}  // namespace korvald::load
