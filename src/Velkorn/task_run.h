// The interface between a backup or restore task and the engine's run body that does the work
// (Velkorn::Backup, Velkorn::Restore; declared in velkorn.h, built in backup.cc and restore.cc).
//
// A task starts a run on a std::jthread of its own and hands it three kinds of queue:
//   - the command queue (texts, capacity kCommandQueueSize): the task sends "Start", "Pause" and
//     "Stop" (kCmdStart, kCmdPause, kCmdStop); only the run receives. The run takes a waiting
//     command between chunks (backup) or rows (restore); "Pause" holds it until the next command,
//     "Stop" ends it, "Start" lets it go on, any other text is ignored;
//   - the run's state queue (integers): the run posts exactly one final state as its last act,
//     RunStopped (0), RunFailed (3) or RunFinished (4). A backup run's queue has room for
//     kBackupStateQueueSize states; a restore run's has none (capacity 0), so the run waits until
//     its monitor takes the state (or the queue closes, or the run's stop token is requested);
//   - a backup run's time queue (signed 64-bit, capacity 0): on success the run sends the latest
//     row time it wrote (0 for none) on it before it posts RunFinished. The backup monitor waits
//     on both queues at once with ReceiveEither, so the two must be made with one QueueSignal.
//
// Nothing here can hang a thread for good: every blocking call returns when its queue is closed
// or when the stop token passed to it is requested. A run whose stop token is requested ends as
// a "Stop" does (state RunStopped, sent without waiting when nobody takes it). The task side
// closes its queues when the run has ended or when the task goes away; a closed queue refuses
// new values and still hands out the values it holds.
//
// Thread-safety: every member of RunQueue is safe for any number of senders and receivers at
// once. Queues are shared by std::shared_ptr between the task, the run and the monitor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace korvald::velkorn {

// Commands of the command queue.
inline constexpr const char* kCmdStart = "Start";
inline constexpr const char* kCmdPause = "Pause";
inline constexpr const char* kCmdStop = "Stop";

// Final states of a run (the task records them as its State).
inline constexpr int RunStopped = 0;
inline constexpr int RunFailed = 3;
inline constexpr int RunFinished = 4;

inline constexpr size_t kCommandQueueSize = 5;
inline constexpr size_t kBackupStateQueueSize = 10;

// The lock and wake-up shared by the queues made with it; ReceiveEither needs one for its pair.
struct QueueSignal {
  std::mutex mx;
  std::condition_variable_any cv;
};

// A bounded, closable FIFO queue. Capacity 0 makes a hand-over: Send waits until a receiver has
// taken the value.
template <typename T>
class RunQueue {
 public:
  explicit RunQueue(size_t capacity,
                    std::shared_ptr<QueueSignal> signal = std::make_shared<QueueSignal>())
      : capacity_(capacity), sig_(std::move(signal)) {}
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Waits for room and enqueues `v` (capacity 0: and until a receiver took it). False when the
  // queue is closed or `stop` is requested first; a hand-over value not yet taken then stays in
  // the queue for a receiver.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lk(sig_->mx);
    if (!sig_->cv.wait(lk, stop, [&] { return closed_ || items_.size() < Room(); })) return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    const uint64_t ticket = ++pushed_;
    sig_->cv.notify_all();
    if (capacity_ > 0) return true;
    return sig_->cv.wait(lk, stop, [&] { return closed_ || taken_ >= ticket; }) && taken_ >= ticket;
  }
  // Enqueues `v` when there is room now; false when full or closed (always false for capacity 0,
  // where a value is only ever handed over).
  bool TrySend(T v) {
    std::lock_guard lk(sig_->mx);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    ++pushed_;
    sig_->cv.notify_all();
    return true;
  }
  // The oldest value, waiting for one; nothing once the queue is closed and empty, or when
  // `stop` is requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lk(sig_->mx);
    sig_->cv.wait(lk, stop, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }
  // The oldest value when one is waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lk(sig_->mx);
    return TakeLocked();
  }
  // Refuses further values and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lk(sig_->mx);
    closed_ = true;
    sig_->cv.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lk(sig_->mx);
    return closed_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  template <typename A, typename B>
  friend std::variant<std::monostate, A, B> ReceiveEither(RunQueue<A>& a, RunQueue<B>& b,
                                                          std::stop_token stop);

  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }
  // REQUIRES: sig_->mx held.
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    sig_->cv.notify_all();
    return v;
  }

  // Immutable after construction.
  const size_t capacity_;
  const std::shared_ptr<QueueSignal> sig_;
  // Guarded by sig_->mx.
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

// Waits until either queue holds a value and takes it (index 1: from `a`, 2: from `b`; `a` is
// looked at first). Index 0 (monostate) when both are closed and empty, or `stop` is requested.
// REQUIRES: both queues were made with the same QueueSignal.
template <typename A, typename B>
std::variant<std::monostate, A, B> ReceiveEither(RunQueue<A>& a, RunQueue<B>& b,
                                                 std::stop_token stop = {}) {
  // Both queues share one lock; a mismatch is a programming error of the caller.
  if (a.sig_ != b.sig_) std::terminate();
  std::unique_lock lk(a.sig_->mx);
  a.sig_->cv.wait(
      lk, stop, [&] { return !a.items_.empty() || !b.items_.empty() || (a.closed_ && b.closed_); });
  if (auto v = a.TakeLocked())
    return std::variant<std::monostate, A, B>(std::in_place_index<1>, *v);
  if (auto v = b.TakeLocked())
    return std::variant<std::monostate, A, B>(std::in_place_index<2>, *v);
  return {};
}

using CommandQueue = RunQueue<std::string>;
using StateQueue = RunQueue<int>;
using TimeQueue = RunQueue<int64_t>;

// Run bodies (members of Velkorn, velkorn.h):
//
//   void Backup(int64_t taskId, std::string folder, std::string fileName, int64_t timeForStart,
//               int64_t timeForEnd, std::vector<SeriesT> series,
//               std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
//               std::shared_ptr<TimeQueue> times, std::stop_token stop = {});
//   void Restore(int64_t taskId, std::string folder, std::string fileName,
//                std::shared_ptr<CommandQueue> cmd, std::shared_ptr<StateQueue> state,
//                std::stop_token stop = {});
//
// Both return after they posted their final state. The caller keeps the engine (shared_ptr)
// and the base connection alive until the run returns. `series` is the run's series list in
// order (copies of the catalogue records; a series may appear more than once); times are engine
// times, 0 meaning no bound.

}  // namespace korvald::velkorn
