/*
 * A bounded blocking queue of batches. SendAll waits on not_full_ until there is room or the queue
 * closes, and Receive waits on not_empty_ until an entry arrives or the queue closes. Each side
 * notifies the other after it changes the deque, and Close wakes both.
 */
#include "Velkorn/looping_queue.h"

#include "Velkorn/Util/no_wait.h"

namespace korvald::velkorn {

bool LoopingQueueT::Send(std::shared_ptr<BlockIndexT> index, int64_t rows) {
  std::vector<LoopingEntryT> one;
  one.push_back(LoopingEntryT{std::move(index), rows});
  return SendAll(std::move(one));
}

bool LoopingQueueT::SendAll(std::vector<LoopingEntryT> series) {
  // An empty batch returns true without taking the lock or waiting.
  if (series.empty()) return true;
  KORVALD_CHECK_MAY_WAIT("a no-wait path hands nothing to the retention worker");
  std::unique_lock lk(mtx_);
  not_full_.wait(lk, [&] { return !open_ || q_.size() < kCapacity; });
  if (!open_) return false;
  q_.push_back(std::move(series));
  not_empty_.notify_one();
  return true;
}

std::optional<std::vector<LoopingEntryT>> LoopingQueueT::Receive() {
  std::unique_lock lk(mtx_);
  not_empty_.wait(lk, [&] { return !open_ || !q_.empty(); });
  // Reached only after Close with nothing left, because entries queued before Close are still
  // handed out first.
  if (q_.empty()) return std::nullopt;
  auto v = std::move(q_.front());
  q_.pop_front();
  not_full_.notify_one();
  return v;
}

void LoopingQueueT::Close() {
  std::lock_guard lk(mtx_);
  open_ = false;
  not_full_.notify_all();
  not_empty_.notify_all();
}

bool LoopingQueueT::IsOpen() const {
  std::lock_guard lk(mtx_);
  return open_;
}

}  // namespace korvald::velkorn
