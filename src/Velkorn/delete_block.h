// DeleteBlockT: the free-block list of one open base, mirrored in ".dmi" (docs/storage-format.md).
//
// ".dmi" (base file prefix + ".dmi"), big-endian:
//   off  width     content
//   0    8         version, 2 (another version is read all the same)
//   8    13 each   records
// Record: length 9 (4 bytes, unsigned), blockOffset (8, signed), deleted (1: 0 free, 1 handed out;
// a handed-out record's place may be written over). A length shorter than 9 is
// "decode dIndex error"; a length with its top bit set or beyond the end of the file is damage.
// A longer record is read for its first 9 bytes; handing it out sets its flag alone, and its place
// is never written over by another record (which would cut the records after it).
//
// Which blocks it holds: DeleteBlock holds the data-file blocks that were freed (deletes,
// retention, repair) and not yet handed out, oldest first; `free` holds the record positions of
// blocks already handed out again, which the next Put writes over. A block moves in by Put and out
// by Get; nothing else moves it. Close compacts the file when more than 10 places are reusable.
// Thread-safety: every operation runs under the list's lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base_fs/file.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class DeleteBlockT {
 public:
  static constexpr uint64_t version = 2;
  static constexpr size_t kRecordSize = 13;

  struct delItemT {
    int64_t offset = 0;          // position of its record in ".dmi"
    int64_t blockOffset = 0;     // the free block in the data file
    bool deleted = false;        // handed out again
    int64_t size = kRecordSize;  // bytes of its record in ".dmi", length field included

    std::vector<uint8_t> encode() const;
    // Reads the bytes after a record's length field.
    static cust_error::Result<delItemT> decode(std::span<const uint8_t> body);
  };

  explicit DeleteBlockT(base_fs::Env* env = nullptr) : env_(env ? env : base_fs::Env::Default()) {}

  cust_error::Status Open(const std::string& prefix);
  cust_error::Status Put(int64_t blockOffset);
  bool Check() const;
  cust_error::Result<int64_t> Get();
  cust_error::Status Close();
  size_t Count() const;

 private:
  base_fs::Env* const env_;
  mutable std::mutex mu_;
  std::deque<delItemT> DeleteBlock;     // guarded by mu_
  std::deque<int64_t> free;             // guarded by mu_
  std::unique_ptr<base_fs::File> file;  // guarded by mu_
  int64_t end_ = 0;                     // guarded by mu_
};

}  // namespace korvald::velkorn
