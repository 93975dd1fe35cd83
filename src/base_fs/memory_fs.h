// MemoryFS ("mem_fs"): the data file of a base held in a process-wide memory region, so that a
// memory base reopened in the same process finds its data again. Regions are keyed by the cleaned
// Path + "/" + Name and never released before the process ends.
//
// A region grows on demand up to the limit `Size` (the base's size limit); bytes never written
// read as zero. The high-water mark is the highest end written. ReadAt fails with "out of memory"
// when the read would end beyond the limit or the high-water mark; WriteAt fails with
// "out of range" when the write would end beyond the limit, and with "out of memory" when the
// region cannot grow. Seek from the end and Stat use the high-water mark; Truncate and Close do
// nothing.
//
// It is also the test double of the data file for the layers above: TEST_FailWritesFrom(n) and
// TEST_FailReadsFrom(n) make the n-th and every later write (read) from now on fail with the I/O
// error "injected fault", TEST_Heal() ends that.
// Thread-safety: a region's lock serialises access to it; the registry has its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base_fs/fs.h"

namespace korvald::base_fs {

class MemoryFS final : public FS {
 public:
  struct Region {
    std::mutex mu;
    std::vector<uint8_t> mem;  // guarded by mu; grows on demand
    int64_t offset = 0;        // guarded by mu; high-water mark
    int64_t limit = 0;         // guarded by mu
  };

  Status Close() override { return {}; }
  Status Free() override { return {}; }
  Status Init(const BaseInterface& desc) override;
  Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t off) override;
  Status Remove() override { return {}; }
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<int64_t> Stat() override;
  Status Truncate(int64_t) override { return {}; }
  Result<size_t> WriteAt(std::span<const uint8_t> src, int64_t off) override;

  void TEST_FailWritesFrom(int64_t n) {
    writes_.store(0);
    fail_writes_from_.store(n);
  }
  void TEST_FailReadsFrom(int64_t n) {
    reads_.store(0);
    fail_reads_from_.store(n);
  }
  void TEST_Heal() {
    fail_writes_from_.store(-1);
    fail_reads_from_.store(-1);
  }

 private:
  std::shared_ptr<Region> mem_;
  std::atomic<int64_t> writes_{0}, reads_{0};
  std::atomic<int64_t> fail_writes_from_{-1}, fail_reads_from_{-1};
};

}  // namespace korvald::base_fs
