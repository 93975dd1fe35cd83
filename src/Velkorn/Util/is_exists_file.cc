/*
 * Calls stat on the path and turns its result into true, false or an I/O error that names the
 * path.
 */
#include "Velkorn/Util/is_exists_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace korvald::util {

cust_error::Result<bool> IsExistsFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means the path is absent; any other errno, such as EACCES or ENOTDIR, becomes an
  // error.
  if (errno == ENOENT) return false;
  return cust_error::Fail(cust_error::Error::Io("stat " + path + ": " + std::strerror(errno)));
}

}  // namespace korvald::util
