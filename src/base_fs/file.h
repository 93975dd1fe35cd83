// File and Env: the plain positioned files of a base (".bmi", ".srd", ".dmi", ".lock", and the
// data files of "fs" and "fs_mp") and the few folder operations the engine needs, behind a small
// interface so that tests can make any step fail (FaultEnv, fault_env.h).
//
// Contract: ReadAt fills the whole buffer or fails; a read that reaches the end of the file fails
// with an error for which IsEof() holds. WriteAt writes the whole buffer or fails. Errors of the
// operating system are I/O errors worded "<op> <path>: <reason>".
// Thread-safety: a File may be used by several threads at once for positioned reads and writes (the
// operating system orders them); Close must not overlap any other call. Env::Default() is
// stateless and safe to share.
// Owns no on-disk format.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cust_error/error.h"

namespace korvald::base_fs {

using cust_error::Error;
using cust_error::Result;
using cust_error::Status;

// The error of a read that runs into the end of a file.
Error EofError();
bool IsEof(const Error& e);

class File {
 public:
  virtual ~File() = default;
  virtual Status ReadAt(std::span<uint8_t> dst, int64_t off) = 0;
  virtual Status WriteAt(std::span<const uint8_t> src, int64_t off) = 0;
  virtual Result<int64_t> Size() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  // Reads the whole file (files of a base's side structures are small).
  Result<std::vector<uint8_t>> ReadAll();
};

class Env {
 public:
  enum class Mode { kReadWriteCreate, kReadWrite };
  virtual ~Env() = default;
  // Opens a file for reading and writing, creating it (mode 0644) with kReadWriteCreate. A missing
  // file opened with kReadWrite fails with a NotFound error.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, Mode mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Makes a rename or creation in `dir` durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  // The names (not paths) of the entries of a folder; a missing folder gives an empty list.
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;

  static Env* Default();
};

// The "<op> <path>: <reason>" error of a failed system call (errno given).
Error SysError(const std::string& op, const std::string& path, int err);

// Makes `path` an empty file (emptied when it exists), straight through the system: the markers a
// base's open and a repair leave beside its files. The error is SysError's.
Status CreateEmptyFile(const std::string& path);

// Whether a failure is the operating system's refusal of a file operation (no space, no
// permission, a read-only file system, a device error, no descriptor left: an I/O error) rather
// than something wrong in the bytes of a file: what refused may work once the cause is gone.
inline bool RefusedBySystem(const Error& e) { return e.kind() == Error::Kind::kIo; }

}  // namespace korvald::base_fs
