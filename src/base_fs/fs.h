// FS: the positioned-file interface through which a base reaches its data file, and OpenFile,
// which picks one of the three implementations by the base's file-system type:
//   "fs"     FileFS             one file, <Path>/<Name>.db              (file_fs.h)
//   "fs_mp"  FileMultipartFS    chunk files <Path>/<Name>.p0, .p1, ...  (multipart_fs.h)
//   "mem_fs" MemoryFS           a process-wide memory region            (memory_fs.h)
// The byte layout inside the data file (info block, blocks) belongs to the block layer
// (Velkorn/block_format.h, docs/storage-format.md); the chunk layout of "fs_mp" is described in
// multipart_fs.h.
//
// Contract: ReadAt fills the whole buffer or fails (IsEof() for a read past the end of the data);
// WriteAt writes the whole buffer or fails; both return the byte count on success. Seek origins:
// 0 from the start, 2 from the end (any other origin gives 0). Stat gives the data size.
// Thread-safety: every implementation may be called from several threads at once; see each one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base_fs/file.h"

namespace korvald::base_fs {

class FS;

// The description of one data file.
struct BaseInterface {
  std::shared_ptr<FS> Fs;  // set by OpenFile
  int64_t BlockSize = 0;   // rows per block x 20 + 50
  std::string Path;        // the base's folder
  std::string Name;        // the stem of the base's file names
  bool reOpen = false;     // not used
  std::string FsType;      // "fs", "fs_mp" or "mem_fs"
  int64_t Size = 0;        // size limit in bytes (the memory implementation's region limit)
  // "fs_mp" only: the chunk size; 0 picks the stored layout's size for BlockSize. Tests set it
  // small to exercise chunk boundaries.
  int64_t ChunkSize = 0;
  Env* env = nullptr;  // nullptr: Env::Default()
};

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekEnd = 2;

class FS {
 public:
  virtual ~FS() = default;
  virtual Status Close() = 0;
  virtual Status Free() = 0;  // part of the interface; the server never calls it
  virtual Status Init(const BaseInterface& desc) = 0;
  virtual Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t off) = 0;
  virtual Status Remove() = 0;  // part of the interface; the server never calls it
  virtual Result<int64_t> Seek(int64_t off, int whence) = 0;
  virtual Result<int64_t> Stat() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual Result<size_t> WriteAt(std::span<const uint8_t> src, int64_t off) = 0;
};

// Makes the file system named by desc.FsType, stores it in desc.Fs and initialises it; the
// result carries Init's error. Another type fails with "invalid fs type".
Result<std::shared_ptr<FS>> OpenFile(BaseInterface& desc);

// The cleaned folder, "/" and the name: the prefix of every file of a base.
std::string BasePrefix(const std::string& path, const std::string& name);

}  // namespace korvald::base_fs
