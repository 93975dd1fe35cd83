/*
 * Keeps a base's free data-file blocks in memory and in its ".dmi" file. Open reads each record
 * into the two queues and finds the file's end. Put records a freed block over a reusable place or
 * at the end, Get hands out the oldest block and flags its record, and Close may rewrite the file
 * before forgetting all. Put and Close refuse before Open, while Get then works in memory alone.
 */
#include "Velkorn/delete_block.h"

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

std::vector<uint8_t> DeleteBlockT::delItemT::encode() const {
  // Thirteen bytes: length 9 at 0, blockOffset at 4 and the flag at 12, so the flag lies at record
  // start plus 12, where Get writes it.
  std::vector<uint8_t> out(kRecordSize);
  util::PutU32(out.data(), 9);
  util::PutI64(out.data() + 4, blockOffset);
  out[12] = deleted ? 1 : 0;
  return out;
}

cust_error::Result<DeleteBlockT::delItemT> DeleteBlockT::delItemT::decode(
    std::span<const uint8_t> body) {
  // The body starts after the length field, with blockOffset in bytes 0 to 7 and the flag in byte
  // 8; any bytes past the ninth are ignored.
  if (body.size() < 9) return Fail(Error::Corruption("decode dIndex error"));
  delItemT d;
  d.blockOffset = util::GetI64(body.data());
  d.deleted = body[8] != 0;
  return d;
}

Status DeleteBlockT::Open(const std::string& prefix) {
  std::lock_guard lk(mu_);
  DeleteBlock.clear();
  free.clear();
  auto f = env_->Open(prefix + ".dmi", base_fs::Env::Mode::kReadWriteCreate);
  if (!f) return Fail(f.error());
  std::unique_ptr<base_fs::File> fh = std::move(*f);
  auto bytes = fh->ReadAll();
  if (!bytes) {
    (void)fh->Close();
    return Fail(bytes.error());
  }
  const std::vector<uint8_t>& b = *bytes;
  // Every error after the file is open closes it and empties both queues, so a failed Open holds
  // nothing.
  auto fail = [&](Error e) {
    (void)fh->Close();
    DeleteBlock.clear();
    free.clear();
    return Fail(std::move(e));
  };
  // A new or empty file gets the version header alone, and records start at 8.
  if (b.empty()) {
    uint8_t v[8];
    util::PutU64(v, version);
    Status st = fh->Truncate(0);
    if (st) st = fh->WriteAt(v, 0);
    if (!st) return fail(st.error());
    end_ = 8;
  } else {
    if (b.size() < 8) return fail(Error::Corruption("decode dIndex error"));
    if (util::GetU64(b.data()) != version) LOG_INFO("start convert old format base (del)");
    size_t pos = 8;
    while (pos < b.size()) {
      size_t left = b.size() - pos;
      if (left < 4) return fail(Error::Corruption("decode dIndex error"));
      uint32_t len = util::GetU32(b.data() + pos);
      // The check is written as len > left - 4 so no sum can overflow (left is at least 4 here).
      // Example: a 47-byte file at pos 8 has left 39, len 9 fits, and the next record starts at
      // 21.
      if (len > left - 4) return fail(Error::Corruption("decode dIndex error"));
      auto d = delItemT::decode(std::span(b.data() + pos + 4, len));
      if (!d) return fail(d.error());
      d->offset = static_cast<int64_t>(pos);
      d->size = 4 + static_cast<int64_t>(len);
      if (d->deleted) {
        // Only a handed-out record of exactly 13 bytes is reusable; a longer one keeps its place
        // so the records after it stay whole.
        if (d->size == static_cast<int64_t>(kRecordSize)) free.push_back(d->offset);
      } else {
        DeleteBlock.push_back(*d);
      }
      pos += 4 + len;
    }
    end_ = static_cast<int64_t>(b.size());
  }
  file = std::move(fh);
  return {};
}

Status DeleteBlockT::Put(int64_t blockOffset) {
  std::lock_guard lk(mu_);
  if (!file) return Fail(Error::InvalidArgument("invalid argument"));
  delItemT item;
  item.blockOffset = blockOffset;
  if (!free.empty()) {
    item.offset = free.front();
    free.pop_front();
  } else {
    item.offset = end_;
  }
  // A lost record only means the block is not reused after the next open; the entry is kept.
  auto rec = item.encode();
  if (auto st = file->WriteAt(rec, item.offset); !st) {
    LOG_ERROR("free-block list: record of block", blockOffset,
              "not written:", st.error().Message());
  } else if (item.offset + static_cast<int64_t>(kRecordSize) > end_) {
    end_ = item.offset + static_cast<int64_t>(kRecordSize);
  }
  DeleteBlock.push_back(item);
  return {};
}

bool DeleteBlockT::Check() const {
  std::lock_guard lk(mu_);
  return !DeleteBlock.empty();
}

size_t DeleteBlockT::Count() const {
  std::lock_guard lk(mu_);
  return DeleteBlock.size();
}

cust_error::Result<int64_t> DeleteBlockT::Get() {
  std::lock_guard lk(mu_);
  if (DeleteBlock.empty()) return Fail(Error::NotFound("empty"));
  delItemT item = DeleteBlock.front();
  DeleteBlock.pop_front();
  if (item.size == static_cast<int64_t>(kRecordSize)) free.push_back(item.offset);
  if (file) {
    // Only the flag changes, so a longer record keeps its length and the records after it.
    const uint8_t handed_out = 1;
    if (auto st = file->WriteAt(std::span(&handed_out, 1), item.offset + 12); !st) {
      return Fail(st.error());
    }
  }
  return item.blockOffset;
}

Status DeleteBlockT::Close() {
  std::lock_guard lk(mu_);
  if (!file) return Fail(Error::InvalidArgument("invalid argument"));
  // Compaction writes the version and the still-free records back to back, dropping every
  // handed-out one; a failure is only logged, and the file is closed all the same.
  if (free.size() > 10) {
    std::vector<uint8_t> out(8);
    util::PutU64(out.data(), version);
    for (const auto& d : DeleteBlock) {
      auto rec = d.encode();
      out.insert(out.end(), rec.begin(), rec.end());
    }
    Status st = file->Truncate(0);
    if (st) st = file->WriteAt(out, 0);
    if (!st) LOG_ERROR("free-block list: compaction failed:", st.error().Message());
  }
  Status st = file->Close();
  file.reset();
  DeleteBlock.clear();
  free.clear();
  return st;
}

}  // namespace korvald::velkorn
