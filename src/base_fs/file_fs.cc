/*
 * Implements the "fs" data file as one File from the base's Env, opened or created at <prefix>.db
 * by Init. Before Init succeeds every call fails with an invalid-argument error; afterwards each
 * passes to that File.
 */
#include "base_fs/file_fs.h"

namespace korvald::base_fs {

namespace {
Error NotOpen() { return Error::InvalidArgument("invalid argument"); }
}  // namespace

Status FileFS::Init(const BaseInterface& desc) {
  env_ = desc.env ? desc.env : Env::Default();
  path_ = BasePrefix(desc.Path, desc.Name) + ".db";
  auto f = env_->Open(path_, Env::Mode::kReadWriteCreate);
  if (!f) return cust_error::Fail(f.error());
  file_ = std::move(*f);
  return {};
}

Status FileFS::Close() {
  if (!file_) return cust_error::Fail(NotOpen());
  // The object stays: a call that races with Close fails on the closed file.
  return file_->Close();
}

Result<size_t> FileFS::ReadAt(std::span<uint8_t> dst, int64_t off) {
  if (!file_) return cust_error::Fail(NotOpen());
  if (auto st = file_->ReadAt(dst, off); !st) return cust_error::Fail(st.error());
  // The File's ReadAt fills all of dst or fails, so the whole span size is the byte count.
  return dst.size();
}

Result<size_t> FileFS::WriteAt(std::span<const uint8_t> src, int64_t off) {
  if (!file_) return cust_error::Fail(NotOpen());
  if (auto st = file_->WriteAt(src, off); !st) return cust_error::Fail(st.error());
  return src.size();
}

Status FileFS::Remove() {
  // The close result is ignored, and with no Init there is nothing to remove, which counts as
  // success.
  if (file_) (void)file_->Close();
  return env_ ? env_->Remove(path_) : Status{};
}

Result<int64_t> FileFS::Seek(int64_t off, int whence) {
  if (!file_) return cust_error::Fail(NotOpen());
  if (whence == kSeekStart) return off;
  if (whence == kSeekEnd) {
    auto size = file_->Size();
    if (!size) return size;
    // From the end: a 1000-byte file and off -20 give 980.
    return *size + off;
  }
  return int64_t{0};
}

Result<int64_t> FileFS::Stat() {
  if (!file_) return cust_error::Fail(NotOpen());
  return file_->Size();
}

Status FileFS::Truncate(int64_t size) {
  if (!file_) return cust_error::Fail(NotOpen());
  return file_->Truncate(size);
}

}  // namespace korvald::base_fs
