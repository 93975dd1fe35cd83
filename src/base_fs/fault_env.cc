#include "base_fs/fault_env.h"

namespace korvald::base_fs {

Error InjectedFault() { return Error::Io("injected fault"); }

bool FaultEnv::Trip() {
  int64_t step = steps_.fetch_add(1);
  int64_t from = fail_from_.load();
  return from >= 0 && step >= from;
}

namespace {

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, FaultEnv* env) : base_(std::move(base)), env_(env) {}
  Status ReadAt(std::span<uint8_t> dst, int64_t off) override { return base_->ReadAt(dst, off); }
  Status WriteAt(std::span<const uint8_t> src, int64_t off) override {
    if (env_->Trip()) return cust_error::Fail(InjectedFault());
    return base_->WriteAt(src, off);
  }
  Result<int64_t> Size() override { return base_->Size(); }
  Status Truncate(int64_t size) override {
    if (env_->Trip()) return cust_error::Fail(InjectedFault());
    return base_->Truncate(size);
  }
  Status Sync() override {
    if (env_->Trip()) return cust_error::Fail(InjectedFault());
    return base_->Sync();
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
  if (Trip()) return cust_error::Fail(InjectedFault());
  return base_->Rename(from, to);
}

Status FaultEnv::Remove(const std::string& path) {
  if (Trip()) return cust_error::Fail(InjectedFault());
  return base_->Remove(path);
}

Status FaultEnv::SyncDir(const std::string& dir) {
  if (Trip()) return cust_error::Fail(InjectedFault());
  return base_->SyncDir(dir);
}

}  // namespace korvald::base_fs
