/*
 * Loads the ".bmi" file into the slot map at open and writes it back whole at save. Open reads the
 * 8-byte version, then length-prefixed records decoded by BlockIndexData, and stores them all at
 * once in id order. Save encodes each index under that index's own lock. Close saves and then
 * clears, even when the save failed.
 */
#include "Velkorn/map_index_block.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

Status MapIndexBlockT::Open(const std::string& prefix) {
  path_ = prefix + ".bmi";
  auto file = env_->Open(path_, base_fs::Env::Mode::kReadWriteCreate);
  if (!file) return Fail(file.error());
  auto bytes = (*file)->ReadAll();
  (void)(*file)->Close();
  if (!bytes) return Fail(bytes.error());
  const std::vector<uint8_t>& b = *bytes;
  if (b.empty()) return {};
  if (b.size() < 8) return Fail(cust_error::BaseIndexCorrupted);
  if (util::GetU64(b.data()) != version) {
    LOG_INFO("old base format convertation statrt (map)");
  }
  std::vector<BlockIndexData> loaded;
  size_t pos = 8;
  while (b.size() - pos >= 4) {
    uint32_t len = util::GetU32(b.data() + pos);
    if (len & 0x80000000u) return Fail(cust_error::BaseIndexCorrupted);
    // Written as a subtraction so it cannot overflow. The loop condition guarantees at least 4
    // bytes remain.
    if (len > b.size() - pos - 4) return Fail(cust_error::BaseIndexCorrupted);
    auto d = BlockIndexData::decode(std::span(b.data() + pos + 4, len));
    if (!d) return Fail(d.error());
    loaded.push_back(std::move(*d));
    pos += 4 + len;
  }
  // Stable, so records with an equal id keep their file order.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& c) { return a.Id < c.Id; });
  StoreAll(loaded.size(), [&](size_t i) {
    const int64_t id = loaded[i].Id;
    return std::pair{id, BlockIndexT::Make(arena_, std::move(loaded[i]))};
  });
  return {};
}

Status MapIndexBlockT::Save() {
  if (path_.empty()) return Fail(Error::InvalidArgument("invalid argument"));
  const auto all = GetAll();
  std::vector<uint8_t> out(8);
  // Most series have one sub-index: a record of 108 bytes.
  out.reserve(8 + all.size() * 108);
  util::PutU64(out.data(), version);
  for (const auto& idx : all) {
    std::lock_guard il(idx->mx);
    auto rec = idx->encode();
    out.insert(out.end(), rec.begin(), rec.end());
  }
  const std::string tmp = path_ + ".tmp";
  auto file = env_->Open(tmp, base_fs::Env::Mode::kReadWriteCreate);
  if (!file) return Fail(file.error());
  // Each step runs only if the previous one succeeded. A close error is reported only when nothing
  // failed before it.
  Status st = (*file)->Truncate(0);
  if (st) st = (*file)->WriteAt(out, 0);
  if (st) st = (*file)->Sync();
  Status closed = (*file)->Close();
  if (st && !closed) st = closed;
  if (!st) {
    (void)env_->Remove(tmp);
    return st;
  }
  if (auto r = env_->Rename(tmp, path_); !r) return r;
  // Syncs the folder so the rename is durable. A path directly under the root gives an empty dir,
  // which becomes "/".
  std::string dir = path_.substr(0, path_.rfind('/'));
  return env_->SyncDir(dir.empty() ? "/" : dir);
}

Status MapIndexBlockT::Close() {
  Status st = Save();
  Clear();
  return st;
}

Status MapIndexBlockT::Delete(int64_t id) {
  return SlotMapT::Delete(id, [](BlockIndexT& index) {
    // Other holders may still share the index, so the flag is changed under its lock.
    std::lock_guard il(index.mx);
    index.linkSeries = false;
  });
}

}  // namespace korvald::velkorn
