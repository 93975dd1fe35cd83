/*
 * Implements FaultEnv's per-step decision and wraps each opened file so that its writes,
 * truncations and syncs pass through that decision before reaching the underlying file. Next
 * counts the step and picks pass, fail, drop or tear from the armed settings. Step turns a pass
 * into the real call, a fail into the injected I/O error, and a drop into success without the
 * call. Reads, Size and Close go straight through and are never counted.
 */
#include "base_fs/fault_env.h"

#include <algorithm>

namespace korvald::base_fs {

Error InjectedFault() { return Error::Io("injected fault"); }

FaultEnv::Act FaultEnv::Next() {
  // fetch_add returns the count before this step, so after FailFrom(0) the very first step is
  // already affected.
  const int64_t step = steps_.fetch_add(1);
  const int64_t from = fail_from_.load();
  if (from < 0 || step < from) return Act::kPass;
  if (!crash_.load()) return Act::kFail;
  // Only the first crashed step can tear: CrashAt(3, true) tears step 3 and drops steps 4, 5 and
  // onward.
  return step == from && torn_.load() ? Act::kTear : Act::kDrop;
}

namespace {

// The outcome of a step that writes no bytes: a torn one is simply not done.
template <typename Fn>
Status Step(FaultEnv::Act act, Fn&& run) {
  if (act == FaultEnv::Act::kPass) return run();
  if (act == FaultEnv::Act::kFail) return cust_error::Fail(InjectedFault());
  return {};
}

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, FaultEnv* env) : base_(std::move(base)), env_(env) {}
  Status ReadAt(std::span<uint8_t> dst, int64_t off) override { return base_->ReadAt(dst, off); }
  Status WriteAt(std::span<const uint8_t> src, int64_t off) override {
    const FaultEnv::Act act = env_->Next();
    if (act != FaultEnv::Act::kTear) return Step(act, [&] { return base_->WriteAt(src, off); });
    const int64_t page = FaultEnv::kPageSize;
    // Bytes up to the next page boundary: off 5000 gives (5000/4096 + 1) * 4096 - 5000 = 3192
    // bytes kept.
    const int64_t room = (off / page + 1) * page - off;
    (void)base_->WriteAt(src.first(static_cast<size_t>(std::min<int64_t>(room, src.size()))), off);
    return {};
  }
  Result<int64_t> Size() override { return base_->Size(); }
  Status Truncate(int64_t size) override {
    return Step(env_->Next(), [&] { return base_->Truncate(size); });
  }
  Status Sync() override {
    return Step(env_->Next(), [&] { return base_->Sync(); });
  }
  Status Close() override { return base_->Close(); }

 private:
  std::unique_ptr<File> base_;
  FaultEnv* env_;
};

}  // namespace

Result<std::unique_ptr<File>> FaultEnv::Open(const std::string& path, Mode mode) {
  if (fail_opens_.load()) return cust_error::Fail(InjectedFault());
  auto f = base_->Open(path, mode);
  if (!f) return cust_error::Fail(f.error());
  return std::unique_ptr<File>(new FaultFile(std::move(*f), this));
}

Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  return Step(Next(), [&] { return base_->Rename(from, to); });
}

Status FaultEnv::Remove(const std::string& path) {
  return Step(Next(), [&] { return base_->Remove(path); });
}

Status FaultEnv::SyncDir(const std::string& dir) {
  return Step(Next(), [&] { return base_->SyncDir(dir); });
}

}  // namespace korvald::base_fs
