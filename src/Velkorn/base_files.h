// The files of one base on disk, found, removed and renamed by their exact names only (never by
// a pattern, so a base whose name holds "?", "[" or "*" touches no other base's files):
//   prefix + ".db"            data file of "fs"
//   prefix + ".p<digits>"     chunk files of "fs_mp" (decimal chunk number, from 0)
//   prefix + ".bmi", ".srd", ".dmi", ".lock"
// where prefix is the base's cleaned folder + "/" + name. "mem_fs" keeps its data in memory; its
// side files are the same.
//
// Thread-safety: plain functions over the file system; the registry runs them under its lock.
#pragma once

#include <string>
#include <vector>

#include "cust_error/error.h"

namespace korvald::velkorn {

// The data file whose presence tells an existing base from a new one: prefix + ".db" for "fs",
// the first chunk prefix + ".p0" for "fs_mp", the prefix itself for any other type.
std::string DataFileName(const std::string& prefix, const std::string& fsType);

// The chunk files of a base that exist, in chunk order.
cust_error::Result<std::vector<std::string>> ChunkFiles(const std::string& prefix);

// Every existing file of a base, in the order a move renames them: the data file(s), then
// ".bmi", ".dmi", ".srd", ".lock".
cust_error::Result<std::vector<std::string>> BaseFiles(const std::string& prefix,
                                                       const std::string& fsType);

// Deletes every file of the base (all file-system types); the first failure ends it.
cust_error::Status RemoveBaseFiles(const std::string& prefix);

// Renames every file of the base from oldPrefix to newPrefix. A target that exists already is
// refused (BaseAlreadyExist) before anything moves. On a failed rename every file already moved
// is moved back and the rename's error is returned.
cust_error::Status MoveBaseFiles(const std::string& oldPrefix, const std::string& newPrefix,
                                 const std::string& fsType);
// Moves files back after a later step failed (errors are logged).
void UndoMoveBaseFiles(const std::string& oldPrefix, const std::string& newPrefix,
                       const std::string& fsType);

}  // namespace korvald::velkorn
