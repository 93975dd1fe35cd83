// StackT: a connection's insert-error ring: the newest 1000 failures of queued writes, each a
// code (0 for an error without one) and its text. It moves with the session when the connection
// is parked and resumed.
//
// Thread-safety: every method is safe from any thread (the queue writer adds, the handler takes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace korvald::tcp_clien_api {

struct StackEntryT {
  int64_t Code = 0;
  std::string Text;
};

class StackT {
 public:
  static constexpr size_t kCapacity = 1000;

  void Add(int64_t code, std::string text);
  // Every entry, oldest first, and the ring emptied.
  std::vector<StackEntryT> Get();

 private:
  std::mutex mtx_;
  std::deque<StackEntryT> entries_;  // guarded by mtx_
};

}  // namespace korvald::tcp_clien_api
