// The temporary files of backup runs that did not end.
//
// A backup run writes its file under the temporary name "." + name + "." + task id + ".part"
// beside the target and removes it on every way out but the end of the process (backup.cc).
// LeftBackupParts lists those of one task that exist: the regular files (a symlink is not one)
// named so for a name that the task's name mask can become, in each existing folder that its
// folder mask can become, at any time (the masks as NameGenerator reads them, backup_run.h), and
// only where a run may write (BackupFilePath, backup_target.h). Folder masks are cleaned
// lexically first, as the run's folder is; a folder that cannot be listed adds nothing.
//
// Thread-safety: any thread; only reads folders (BackupFilePath takes the base registry's lock
// shared). Call it while no run of the task can be in progress, or a live part is listed too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvald::velkorn {

std::vector<std::string> LeftBackupParts(std::string_view folderMask, std::string_view nameMask,
                                         std::string_view baseName, int64_t taskId);

}  // namespace korvald::velkorn
