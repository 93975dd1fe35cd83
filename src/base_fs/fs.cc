/*
 * Builds the file prefix of a base and makes and initialises the FS named by its file-system type.
 */
#include "base_fs/fs.h"

#include <filesystem>

#include "base_fs/file_fs.h"
#include "base_fs/memory_fs.h"
#include "base_fs/multipart_fs.h"

namespace korvald::base_fs {

std::string BasePrefix(const std::string& path, const std::string& name) {
  // Path "a/./b//" cleans to "a/b/", then loses its trailing slash to give "a/b/<name>"; an empty
  // path becomes "." and the root keeps one slash.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  if (clean == "/") return "/" + name;
  return clean + "/" + name;
}

Result<std::shared_ptr<FS>> OpenFile(BaseInterface& desc) {
  std::shared_ptr<FS> fs;
  if (desc.FsType == "fs") {
    fs = std::make_shared<FileFS>();
  } else if (desc.FsType == "fs_mp") {
    fs = std::make_shared<FileMultipartFS>();
  } else if (desc.FsType == "mem_fs") {
    fs = std::make_shared<MemoryFS>();
  } else {
    return cust_error::Fail(Error::InvalidArgument("invalid fs type"));
  }
  // Set before Init, so the description holds the object even when Init fails.
  desc.Fs = fs;
  if (auto st = fs->Init(desc); !st) return cust_error::Fail(st.error());
  return fs;
}

}  // namespace korvald::base_fs
