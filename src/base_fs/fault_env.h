// FaultEnv: an Env for tests that passes everything to another Env and makes mutating steps fail
// on request, so that every I/O path can be driven through "fail at step n = 0, 1, 2, ...", or
// stops them there as a killed process would.
//
// Counted steps: WriteAt, Truncate, Sync of any file opened through it, Rename, Remove, SyncDir.
// After FailFrom(n), steps n, n+1, ... (counted from that call) fail with the I/O error
// "injected fault" without reaching the file; Heal() lets every step through again. Reads and
// opens are never failed unless FailOpens(true).
// After CrashAt(n), steps n, n+1, ... report success but never reach the file, as if the process
// had been killed just before step n: its caller goes on believing them done. With `torn`, a write
// at step n keeps its bytes up to the first page boundary (kPageSize) of the file after its start,
// as a write cut off by a kill or a power loss may; a write that does not cross a boundary is then
// whole. Heal() ends the crash as well.
// Thread-safety: safe for concurrent use; the counter is atomic.
// Owns no on-disk format.
#pragma once

#include <atomic>
#include <memory>

#include "base_fs/file.h"

namespace korvald::base_fs {

class FaultEnv final : public Env {
 public:
  // The page of a torn write.
  static constexpr int64_t kPageSize = 4096;

  // What happens to one counted step.
  enum class Act { kPass, kFail, kDrop, kTear };

  explicit FaultEnv(Env* base = Env::Default()) : base_(base) {}

  void FailFrom(int64_t n) {
    steps_.store(0);
    crash_.store(false);
    fail_from_.store(n);
  }
  void CrashAt(int64_t n, bool torn = false) {
    steps_.store(0);
    torn_.store(torn);
    crash_.store(true);
    fail_from_.store(n);
  }
  void Heal() { fail_from_.store(-1); }
  void FailOpens(bool on) { fail_opens_.store(on); }
  int64_t Steps() const { return steps_.load(); }

  // Counts a step and tells what happens to it.
  Act Next();

  Result<std::unique_ptr<File>> Open(const std::string& path, Mode mode) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  Status SyncDir(const std::string& dir) override;
  Result<std::vector<std::string>> List(const std::string& dir) override {
    return base_->List(dir);
  }

 private:
  Env* base_;
  std::atomic<int64_t> steps_{0};
  std::atomic<int64_t> fail_from_{-1};
  std::atomic<bool> crash_{false};
  std::atomic<bool> torn_{false};
  std::atomic<bool> fail_opens_{false};
};

Error InjectedFault();

}  // namespace korvald::base_fs
