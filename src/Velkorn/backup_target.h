// Where a backup run may write its file and a restore run may read one.
//
// BackupFilePath(folder, name), given the folder and the file name as the run uses them (after
// NameGenerator for a backup): the cleaned "folder/name", or IncorrectTaskBackupPath when
//   - the name is empty, "." or "..", or holds "/" or NUL: the file would not lie directly in the
//     folder;
//   - the folder, as given or with the symlinks of its existing part resolved, lies under a
//     reserved top folder (path_validator ValidPath);
//   - the resolved folder is the main folder itself (its configuration, heartbeat and key files),
//     or lies in the main folder's "cfg", "log" or "client", or in the folder of any base of the
//     registry (a record's Path, resolved as the base open resolves it).
//
// CheckReplaceable(path): a backup run replaces only a backup file. Passes for a missing file, an
// empty regular file, and a regular file whose first 8 bytes are the backup version; anything
// else, a symlink included, fails with "<path>: not a backup file" and is left untouched.
//
// Thread-safety: any thread. BackupFilePath takes the base registry's lock shared (never a base
// record's lock); neither holds a lock while it touches the disk.
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::velkorn {

cust_error::Result<std::string> BackupFilePath(const std::string& folder, const std::string& name);

cust_error::Status CheckReplaceable(const std::string& path);

}  // namespace korvald::velkorn
