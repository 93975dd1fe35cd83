// BufReaderT: a block-buffered sequential reader of one open file, as the restore reads backup
// files. It never holds more than one block of the file in memory.
//
// CreateStream takes the file's size, sizes the block as the requested size or the file's size
// when that is smaller, and reads the first block. Read fills the destination from the block and
// from the blocks after it; when the file ends first, the result is the end-of-file error
// (IsEof), with the destination's contents unspecified. Unread() tells how many bytes of the file
// (as it was at CreateStream) are still to come, so that a caller can refuse a length read from
// the file before allocating for it.
//
// The file descriptor belongs to the caller, who keeps it open while the reader is used and
// closes it afterwards. Reads are positioned (pread); the descriptor's own offset is not used.
//
// Thread-safety: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cust_error/error.h"

namespace korvald::buff_reader {

// The block size the restore asks for.
inline constexpr int64_t kRestoreBlockSize = 1000000;

// True for the end-of-file error of Read.
bool IsEof(const cust_error::Error& e);

class BufReaderT {
 public:
  cust_error::Status CreateStream(int fd, int64_t block_size);
  cust_error::Status Read(std::span<uint8_t> dst);

  // Bytes of the file not read yet: fileSize - position.
  int64_t Unread() const { return fileSize_ - (offset_ + buffOffset_); }
  int64_t BlockSize() const { return static_cast<int64_t>(buf_.size()); }

 private:
  // Reads the block at offset_ into buf_; bufSize_ is the number of bytes it got.
  cust_error::Status ReadBlock();

  std::vector<uint8_t> buf_;
  int64_t blockLeft_ = 0;   // blocks read after the first
  int64_t bufSize_ = 0;     // valid bytes in buf_
  int64_t fileSize_ = 0;    // the file's size at CreateStream
  int64_t offset_ = 0;      // file position of the block in buf_
  int64_t buffOffset_ = 0;  // next unread byte in buf_
  int fd_ = -1;
};

}  // namespace korvald::buff_reader
