// FileFS ("fs"): the data file of a base as the one plain file <cleaned Path>/<Name>.db, opened
// or created (0644) by Init. Positioned reads and writes go straight to the operating system.
// Truncate truncates; Stat gives the file size.
// Thread-safety: no lock of its own; concurrent positioned reads and writes are ordered by the
// operating system. A call that races with Close fails instead of touching a freed object.
#pragma once

#include <memory>

#include "base_fs/fs.h"

namespace korvald::base_fs {

class FileFS final : public FS {
 public:
  Status Close() override;
  Status Free() override { return {}; }
  Status Init(const BaseInterface& desc) override;
  Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t off) override;
  Status Remove() override;
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<int64_t> Stat() override;
  Status Truncate(int64_t size) override;
  Result<size_t> WriteAt(std::span<const uint8_t> src, int64_t off) override;

 private:
  Env* env_ = nullptr;
  std::string path_;
  std::unique_ptr<File> file_;  // null until Init succeeded
};

}  // namespace korvald::base_fs
