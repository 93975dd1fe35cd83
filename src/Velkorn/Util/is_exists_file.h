// IsExistsFile: whether a path names an existing file or folder (symlinks followed).
//
// (true) when it exists, (false) when it does not, an I/O error for any other failure of the
// status query (no permission on a folder of the path, a component that is no folder, ...).
//
// Thread-safety: a pure function.
#pragma once

#include <string>

#include "cust_error/error.h"

namespace korvald::util {

cust_error::Result<bool> IsExistsFile(const std::string& path);

}  // namespace korvald::util
