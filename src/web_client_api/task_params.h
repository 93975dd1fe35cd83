// The parameters of backup and restore tasks as the web commands see them: the default keys
// merged into a copy for display and for new tasks, and the check of a task's parameters.
//
// Defaults (added for each key the object lacks; keys present keep their values):
//   "backupName" "", "backupPath" "./", "baseName" "", "series" "", "rangeType" 0,
//   "startTime" 0, "endTime" 0, "lastTime" 0.
//
// The keys of the defaults are the parameters a task declares (DeclaredParam).
//
// ValidParam by task type:
//   backup (0)   "baseName" a text (IncorrectBaseName) naming a registered base (the registry's
//                error); "backupName" a non-empty plain file name (IncorrectTaskBackupName);
//                "backupPath" a text that passes ValidPath (IncorrectTaskBackupPath); "series"
//                a non-empty text (IncorrectTaskBackupSeriesList); "rangeType", "startTime",
//                "endTime" and "lastTime", when numbers, of the signed 64-bit range
//                (IncorrectTaskParameters)
//   restore (1)  the same without "series"
//   other        no check
// A backup name is a file name placed in the backup folder: one holding "/" or "\", or "." or
// "..", would put the file outside the folder that ValidPath checked, and is refused.
//
// Thread-safety: pure functions (ValidParam reads the base registry under its lock and the
// working folder).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cust_error/error.h"

namespace korvald::web_client_api {

nlohmann::json WithDefaultParams(nlohmann::json params);
bool DeclaredParam(const std::string& key);

cust_error::Status ValidParam(int64_t type, const nlohmann::json& params);

}  // namespace korvald::web_client_api
