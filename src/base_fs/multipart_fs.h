// FileMultipartFS ("fs_mp", the default for new bases): the data file cut into chunk files named
// <cleaned Path>/<Name>.p<k>, k = 0, 1, 2, ... in decimal.
//
// Layout (B = block size, C = chunk size):
//   C = 2^30 + (2^30 mod B) for B <= 2^30 (1073743598 for the default B = 4050), else 2 x B;
//   the stored layout depends on C, so it is fixed for a base (tests may set a small C).
//   An access at offset O is routed by the start of the block that holds O:
//     chunk k = (floor(O / B) x B) div C,   position in chunk file = O - k x C.
//   So a block is never split: header fields (+0, +8, +48) and the body (+50) of a block always
//   reach the chunk file of its first byte, a chunk file may run past C by up to one block, and
//   each chunk after the first begins with a gap of unused bytes. Missing chunk files are holes.
//   An access of several blocks is cut where its blocks change chunk, one access per chunk.
//   The data size (Stat) is the largest k x C + size(chunk k) over the chunk files present.
// Chunk files are found by listing the folder and taking names that are exactly <Name>.p followed
// by decimal digits. Reads open chunk files without creating them (a missing chunk reads as the end
// of the data); writes create them (0644).
// At most 10 chunk files are kept open (the least recently used one is let go first; a file is
// closed once no access uses it any more).
// Thread-safety: every operation takes the file system's lock to find its chunk files; reads and
// writes then run outside it, beside each other (the system orders positioned accesses of one
// file), each holding its chunk file open.
#pragma once

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base_fs/fs.h"

namespace korvald::base_fs {

// The chunk size of the stored layout for a block size.
int64_t DefaultChunkSize(int64_t block_size);

class FileMultipartFS final : public FS {
 public:
  static constexpr size_t kCacheSlots = 10;

  Status Close() override;
  Status Free() override { return {}; }
  Status Init(const BaseInterface& desc) override;
  Result<size_t> ReadAt(std::span<uint8_t> dst, int64_t off) override;
  Status Remove() override;
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<int64_t> Stat() override;
  Status Truncate(int64_t size) override;
  Result<size_t> WriteAt(std::span<const uint8_t> src, int64_t off) override;

  // Where an offset goes: {chunk index, position in that chunk file}.
  std::pair<int64_t, int64_t> Route(int64_t off) const;
  int64_t chunk_size() const { return chunkSize_; }
  std::string ChunkName(int64_t k) const;
  size_t TEST_OpenChunks();

 private:
  // The open file of chunk k, opened (and created when `create`) on first use; nullptr with no
  // error when the chunk does not exist and `create` is false.
  Result<std::shared_ptr<File>> GetChunk(int64_t k, bool create);  // REQUIRES: mu_ held
  // One chunk's part of an access: the file (null: a chunk that does not exist), its position
  // there, and the part of the access.
  struct Piece {
    std::shared_ptr<File> file;
    int64_t pos = 0;
    size_t from = 0;
    size_t len = 0;
  };
  // The pieces of an access of n bytes at off, their files opened (created when `create`).
  Result<std::vector<Piece>> Pieces(int64_t off, size_t n, bool create);
  Result<int64_t> StatLocked();  // REQUIRES: mu_ held
  // The end of the piece of [off, end) whose blocks go to the chunk of off.
  int64_t PieceEnd(int64_t off, int64_t end) const;
  // Runs fn(chunk, position in its file, offset in the access, bytes) on each piece of an access
  // of n bytes at off (one empty piece for n = 0), in order, up to the first error.
  template <typename Fn>
  Status EachPiece(int64_t off, size_t n, Fn&& fn);  // REQUIRES: mu_ held
  void CloseAllLocked();
  Result<std::set<int64_t>> ListChunks();

  std::mutex mu_;
  // Immutable after Init.
  Env* env_ = nullptr;
  std::string basePath_;
  std::string baseName_;
  std::string maskFile_;
  int64_t blockSize_ = 0;
  int64_t chunkSize_ = 0;
  // Guarded by mu_.
  std::set<int64_t> chunks_;                                    // chunk files present
  std::list<std::pair<int64_t, std::shared_ptr<File>>> cache_;  // front: most recently used
  std::unordered_map<int64_t, decltype(cache_)::iterator> mapCache_;
};

}  // namespace korvald::base_fs
