/*
 * Reads one open file sequentially through a single block buffer. CreateStream records the file's
 * size, sizes the buffer and loads the first block. Read copies from the buffer and loads the next
 * block whenever the current one is used up. The reader's position in the file is offset_ plus
 * buffOffset_.
 */
#include "Velkorn/Util/buff_reader/buf_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace korvald::buff_reader {
namespace {

using cust_error::Error;
using cust_error::Fail;

constexpr const char* kEofText = "end of file";

Error SysError(const char* what) {
  return Error::Io(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// The end-of-file error is recognised only by its kind and its exact text.
bool IsEof(const Error& e) { return e.kind() == Error::Kind::kIo && e.Message() == kEofText; }

cust_error::Status BufReaderT::CreateStream(int fd, int64_t block_size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(SysError("stat"));
  fileSize_ = static_cast<int64_t>(st.st_size);
  // Example: a 300-byte file read with kRestoreBlockSize gets a 300-byte buffer.
  int64_t size = std::min(block_size, fileSize_);
  // A block of no bytes would never move on; an empty file needs none.
  if (size < 1 && fileSize_ > 0) size = 1;
  blockLeft_ = 0;
  offset_ = 0;
  buffOffset_ = 0;
  bufSize_ = 0;
  buf_.assign(static_cast<size_t>(std::max<int64_t>(size, 0)), 0);
  fd_ = fd;
  return ReadBlock();
}

cust_error::Status BufReaderT::ReadBlock() {
  bufSize_ = 0;
  // pread may return fewer bytes than asked for, so the loop goes on until the block is full or
  // the file ends. A short block marks the end of the file.
  while (bufSize_ < static_cast<int64_t>(buf_.size())) {
    const ssize_t n =
        pread(fd_, buf_.data() + bufSize_, buf_.size() - static_cast<size_t>(bufSize_),
              static_cast<off_t>(offset_ + bufSize_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read"));
    }
    if (n == 0) break;  // the end of the file
    bufSize_ += n;
  }
  return {};
}

cust_error::Status BufReaderT::Read(std::span<uint8_t> dst) {
  size_t filled = 0;
  while (filled < dst.size()) {
    const size_t avail = static_cast<size_t>(bufSize_ - buffOffset_);
    const size_t n = std::min(avail, dst.size() - filled);
    if (n != 0) {
      std::memcpy(dst.data() + filled, buf_.data() + buffOffset_, n);
      buffOffset_ += static_cast<int64_t>(n);
      filled += n;
      continue;
    }
    if (fd_ < 0) return Fail(Error::Plain("reader has no file"));
    // The block is used up: the next one follows it in the file.
    offset_ += bufSize_;
    buffOffset_ = 0;
    ++blockLeft_;
    if (auto st = ReadBlock(); !st) return st;
    // A new block with no bytes means the file ended before dst was full.
    if (bufSize_ == 0) return Fail(Error::Io(kEofText));
  }
  return {};
}

}  // namespace korvald::buff_reader
