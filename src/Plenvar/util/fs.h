// File helpers of the document store: existence checks, whole-file reads, folder listings,
// folder creation and removal, and the durable replacement of one file.
//
// Errors carry the system's text in the form "<op> <path>: <reason>" (reason in lower case); a
// missing file or folder has kind NotFound, every other failure kind Io.
// Thread-safety: stateless; the caller serialises operations on the same paths.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "cust_error/error.h"

namespace korvald::zelt::util {

using Error = ::korvald::cust_error::Error;
template <typename T>
using Result = ::korvald::cust_error::Result<T>;
using Status = ::korvald::cust_error::Status;
using ::korvald::cust_error::Fail;

// "<op> <path>: <reason of err>", NotFound for ENOENT and ENOTDIR, Io otherwise.
Error SysError(std::string_view op, const std::string& path, int err);

// True when `path` exists; false without error when the system reports it missing; the system's
// error for any other failure of the status query.
Result<bool> IsExistsFile(const std::string& path);

// The whole content of a regular file.
Result<std::string> ReadFile(const std::string& path);

// The names of the entries of folder `dir` that are not folders (by their own type: a link is
// listed), in ascending byte order. A missing folder gives the NotFound error of "open".
Result<std::vector<std::string>> ListFiles(const std::string& dir);

// Creates `dir` and every missing parent with `mode`.
Status MkdirAll(const std::string& dir, mode_t mode);

// Removes `path` and everything below it; a missing path is no error.
Status RemoveAll(const std::string& path);

// Replaces `target` with `bytes` so that a crash or a full disk leaves either the old content or
// the new one, never a part: the bytes go to a fresh file in `tmp_dir` (created with mode 0755
// when missing; it must lie on the same file system as `target`), which is synced, renamed over
// `target`, and the target's folder synced. On failure the temporary file is removed and
// `target` is unchanged.
Status ReplaceFileDurably(const std::string& tmp_dir, const std::string& target,
                          std::string_view bytes, mode_t mode);

// Flushes the entries of a folder (after a rename or an unlink into it).
Status SyncDir(const std::string& dir);

}  // namespace korvald::zelt::util
