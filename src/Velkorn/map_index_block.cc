#include "Velkorn/map_index_block.h"

#include <algorithm>
#include <shared_mutex>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/prefetch.h"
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
    if (len > b.size() - pos - 4) return Fail(cust_error::BaseIndexCorrupted);
    auto d = BlockIndexData::decode(std::span(b.data() + pos + 4, len));
    if (!d) return Fail(d.error());
    loaded.push_back(std::move(*d));
    pos += 4 + len;
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& c) { return a.Id < c.Id; });
  std::lock_guard lk(mx);
  m.Reserve(loaded.size());
  blockSlice.reserve(loaded.size());
  for (auto& d : loaded) {
    int64_t id = d.Id;
    StoreLocked(id, BlockIndexT::Make(arena_, std::move(d)));
  }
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
  std::string dir = path_.substr(0, path_.rfind('/'));
  return env_->SyncDir(dir.empty() ? "/" : dir);
}

Status MapIndexBlockT::Close() {
  Status st = Save();
  std::lock_guard lk(mx);
  Touch();
  m.Clear();
  blockSlice.clear();
  freeIndex.clear();
  return st;
}

void MapIndexBlockT::Reset() {
  std::lock_guard lk(mx);
  Touch();
  m.Clear();
  blockSlice.clear();
  freeIndex.clear();
}

void MapIndexBlockT::StoreLocked(int64_t id, std::shared_ptr<BlockIndexT> index) {
  Touch();
  BlockIndexT* object = index.get();
  if (const auto* e = m.Find(id)) {
    const uint32_t slot = e->slot;
    blockSlice[slot] = std::move(index);
    m.Set(id, slot, object);
    return;
  }
  if (!freeIndex.empty()) {
    size_t slot = freeIndex.front();
    freeIndex.pop_front();
    blockSlice[slot] = std::move(index);
    m.Set(id, static_cast<uint32_t>(slot), object);
    return;
  }
  blockSlice.push_back(std::move(index));
  m.Set(id, static_cast<uint32_t>(blockSlice.size() - 1), object);
}

void MapIndexBlockT::Store(int64_t id, std::shared_ptr<BlockIndexT> index) {
  std::lock_guard lk(mx);
  StoreLocked(id, std::move(index));
}

std::shared_ptr<BlockIndexT> MapIndexBlockT::Load(int64_t id) const {
  std::shared_lock lk(mx);
  const auto* e = m.Find(id);
  return e ? blockSlice[e->slot] : nullptr;
}

std::shared_ptr<BlockIndexT> MapIndexBlockT::LoadHeld(int64_t id) const {
  const auto* e = m.Find(id);
  return e ? blockSlice[e->slot] : nullptr;
}

BlockIndexT* MapIndexBlockT::PeekHeld(int64_t id) const {
  const auto* e = m.Find(id);
  return e ? e->object : nullptr;
}

void MapIndexBlockT::PrefetchEntry(int64_t id) const {
  std::shared_lock lk(mx);
  if (const auto* e = m.Home(id)) PrefetchLine(e);
}

void MapIndexBlockT::PrefetchObject(int64_t id) const {
  std::shared_lock lk(mx);
  if (const auto* e = m.Find(id); e && e->object) {
    // Owned, as the lookup's lock takes its first line.
    PrefetchLineForWrite(e->object);
    PrefetchLineForWrite(reinterpret_cast<const char*>(e->object) + 64);
  }
}

std::vector<std::shared_ptr<BlockIndexT>> MapIndexBlockT::GetAll() const {
  std::shared_lock lk(mx);
  std::vector<std::shared_ptr<BlockIndexT>> out;
  out.reserve(m.Size());
  for (const auto& s : blockSlice) {
    if (s) out.push_back(s);
  }
  return out;
}

Status MapIndexBlockT::Delete(int64_t id) {
  std::lock_guard lk(mx);
  const auto* e = m.Find(id);
  if (!e) return Fail(cust_error::IncorrectSeriesNotFound);
  Touch();
  const size_t slot = e->slot;
  if (blockSlice[slot]) {
    std::lock_guard il(blockSlice[slot]->mx);
    blockSlice[slot]->linkSeries = false;
  }
  blockSlice[slot].reset();
  freeIndex.push_back(slot);
  m.Erase(id);
  return {};
}

size_t MapIndexBlockT::Size() const {
  std::shared_lock lk(mx);
  return m.Size();
}

}  // namespace korvald::velkorn
