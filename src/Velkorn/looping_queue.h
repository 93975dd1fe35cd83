// LoopingQueueT: the retention queue of one open base: series block indexes handed from appends
// to the retention worker, each with the number of rows appended since the series was handed
// over, at most kCapacity (10) entries waiting. An entry is one append's hand-over, or a batch's:
// the series of one batch travel together, so a batch of many series waits for one free place,
// not for one per series. Holds nothing on disk.
//
// Send waits while the queue is full; once Close has run, Send drops its entry (also one that
// was waiting) and Receive drains what is left, then reports the end. Entries are never handed to
// a closed queue, so the worker ends after at most kCapacity more entries.
//
// Only series whose retention is by time (the series' setting, then the base's, then the
// configuration's) are handed over, once per single add or per batch, with no lock held. The
// worker (Velkorn::LoopingWorker, retention.cc) drops at most one block per step under the base
// write lock held whole (the series of a batch's entry under one hold, let go every 64 series),
// and repeats the step up to the entry's row count while it still drops blocks.
//
// Thread-safety: every member is safe for any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Velkorn/block_index.h"

namespace korvald::velkorn {

struct LoopingEntryT {
  std::shared_ptr<BlockIndexT> index;
  int64_t rows = 1;
};

class LoopingQueueT {
 public:
  static constexpr size_t kCapacity = 10;

  // False when the entry was dropped because the queue is closed.
  bool Send(std::shared_ptr<BlockIndexT> index, int64_t rows = 1);
  // The series of one batch as one entry (nothing is sent for none).
  bool SendAll(std::vector<LoopingEntryT> series);
  // The next entry's series; none once the queue is closed and empty.
  std::optional<std::vector<LoopingEntryT>> Receive();
  void Close();
  bool IsOpen() const;

 private:
  mutable std::mutex mtx_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::vector<LoopingEntryT>> q_;  // guarded by mtx_
  bool open_ = true;                          // guarded by mtx_
};

}  // namespace korvald::velkorn
