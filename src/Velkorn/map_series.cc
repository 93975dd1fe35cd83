/*
 * Keeps the series catalogue of one base in memory and in its ".srd" file of length-prefixed
 * records, each written in place at its own offset. Open reads the file a window at a time into a
 * fresh table, keeps or drops a torn last record, and only then swaps the table in and relinks the
 * block indexes. Add, Update, Store and Delete write the record first and change memory after, all
 * under the exclusive mu_. Offsets of deleted records are queued and reused by later adds. The
 * Load functions return WouldWait when the shared lock cannot be taken.
 */
#include "Velkorn/map_series.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/map_index_block.h"
#include "Velkorn/prefetch.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;

namespace {

// Copies at most width bytes and no terminator. The target is already zeroed, so a shorter text
// ends at a zero byte, while one of exactly width bytes has none.
void PutText(uint8_t* dst, size_t width, const std::string& s) {
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

// Stops at the first zero byte, at width bytes, or at the end of body, whichever comes first. An
// offset past the end gives an empty text, which lets a short record decode.
std::string GetText(std::span<const uint8_t> body, size_t at, size_t width) {
  if (at >= body.size()) return {};
  size_t n = std::min(width, body.size() - at);
  const uint8_t* p = body.data() + at;
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// A field that does not fit in a short body reads as zero.
int64_t GetI64Or0(std::span<const uint8_t> body, size_t at) {
  return at + 8 <= body.size() ? util::GetI64(body.data() + at) : 0;
}
uint8_t GetU8Or0(std::span<const uint8_t> body, size_t at) {
  return at < body.size() ? body[at] : 0;
}

}  // namespace

std::vector<uint8_t> MapSeries::EncodeRecord(const SeriesT& s) {
  std::vector<uint8_t> out(kRecordSize, 0);
  EncodeRecordInto(s, out.data());
  return out;
}

// Fields from the start of the length field: id at 4, class at 12, type at 13, name (255 bytes) at
// 21, comment (255) at 276, deleted flag at 531, ViewTimeMod at 532, looping type at 540, and
// lifetime text (50) at 541, ending at byte 591.
void MapSeries::EncodeRecordInto(const SeriesT& s, uint8_t* p) {
  util::PutU32(p, kRecordLength);
  util::PutI64(p + 4, s.Id);
  p[12] = s.Class;
  util::PutI64(p + 13, s.Type);
  PutText(p + 21, 255, s.Name);
  PutText(p + 276, 255, s.Comment);
  p[531] = s.deleted ? 1 : 0;
  util::PutI64(p + 532, s.ViewTimeMod);
  p[540] = s.Looping.Type;
  PutText(p + 541, 50, s.Looping.Lt);
}

SeriesT MapSeries::DecodeRecord(std::span<const uint8_t> body) {
  // Offsets below are relative to the end of the length field.
  SeriesT s;
  // Each offset is its EncodeRecordInto offset minus 4; for example, the name at 21 is read at 17.
  s.Id = GetI64Or0(body, 0);
  s.Class = GetU8Or0(body, 8);
  s.Type = GetI64Or0(body, 9);
  s.Name = GetText(body, 17, 255);
  s.Comment = GetText(body, 272, 255);
  s.deleted = GetU8Or0(body, 527) != 0;
  s.ViewTimeMod = GetI64Or0(body, 528);
  s.Looping.Type = GetU8Or0(body, 536);
  s.Looping.Lt = GetText(body, 537, 50);
  return s;
}

// Only by-time looping has a lifetime, and an unparsable duration counts as zero.
std::chrono::nanoseconds MapSeries::LifeTimeOf(const LoopingT& l) {
  if (l.Type != LoopingByTime) return std::chrono::nanoseconds{0};
  auto d = util::ParseDuration(l.Lt);
  return d ? *d : std::chrono::nanoseconds{0};
}

namespace {

// A torn record's texts: a text the cut ends before its first zero byte is not known whole.
void DropCutTexts(SeriesT& s, std::span<const uint8_t> body) {
  // A text is cut only when its field runs past the end of body and no zero byte lies in the part
  // that is present. For a 100-byte body, the name (17 to 272) is cut unless a zero lies in bytes
  // 17 to 99.
  auto cut = [&](size_t at, size_t width) {
    if (at + width <= body.size()) return false;
    for (size_t i = at; i < body.size(); ++i) {
      if (body[i] == 0) return false;
    }
    return true;
  };
  // A cut name falls back to the id as text, the same name Store gives.
  if (cut(17, 255)) s.Name = std::to_string(s.Id);
  if (cut(272, 255)) s.Comment.clear();
  if (cut(537, 50)) s.Looping.Lt.clear();
}

// The bytes of the catalogue file, read a window at a time: a catalogue of many series is never
// held whole (nor zeroed and faulted in) at open.
class Window {
 public:
  static constexpr size_t kBytes = size_t{1} << 20;

  Window(base_fs::File& f, size_t size) : f_(f), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes [at, at + n) of the file (REQUIRES: inside it); valid until the next call.
  cust_error::Result<const uint8_t*> At(size_t at, size_t n) {
    // Rereads whenever the range is not wholly inside the buffer. It reads from `at`, taking 1 MiB
    // or n if larger, clipped at the end of the file.
    if (at < at_ || at + n > at_ + buf_.size()) {
      buf_.resize(std::min(std::max(n, kBytes), size_ - at));
      if (auto st = f_.ReadAt(buf_, static_cast<int64_t>(at)); !st) return Fail(st.error());
      at_ = at;
    }
    return buf_.data() + (at - at_);
  }

 private:
  base_fs::File& f_;
  const size_t size_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
};

}  // namespace

MapSeries::TornT MapSeries::TornRecord() const {
  std::shared_lock lk(mu_);
  return torn_;
}

Status MapSeries::Open(const std::string& prefix, const MapIndexBlockT& indexes, Torn torn) {
  std::lock_guard lk(mu_);
  // deleted and torn_ are reset here, but records_ is replaced only at the end, so a failed open
  // keeps the previous table.
  deleted.clear();
  torn_ = {};
  auto f = env_->Open(prefix + ".srd", base_fs::Env::Mode::kReadWriteCreate);
  if (!f) return Fail(f.error());
  std::unique_ptr<base_fs::File> fh = std::move(*f);
  auto size = fh->Size();
  if (!size) {
    (void)fh->Close();
    return Fail(size.error());
  }
  Window b(*fh, static_cast<size_t>(*size));
  // Loaded aside and taken over once the whole file is read.
  RecordsT loaded;
  loaded.Reserve(b.size() / kRecordSize);
  // When repairing, a file too short for its header while block indexes exist is treated as torn
  // and is rewritten as an empty catalogue instead of being refused.
  if (b.size() < 8 && torn == Torn::kRepair && indexes.Size() != 0) torn_.found = true;
  if (b.empty() || torn_.found) {
    // An empty file with existing block indexes would leave those indexes without series, so it is
    // refused. Otherwise the file gets a fresh version header.
    if (indexes.Size() != 0 && !torn_.found) {
      (void)fh->Close();
      return Fail(Error::Corruption("invalid series data"));
    }
    uint8_t v[8];
    util::PutU64(v, version);
    Status st = fh->Truncate(0);
    if (st) st = fh->WriteAt(v, 0);
    if (!st) {
      (void)fh->Close();
      return st;
    }
    end_ = 8;
  } else {
    if (b.size() < 8) {
      (void)fh->Close();
      return Fail(Error::Corruption("invalid base format"));
    }
    auto head = b.At(0, 8);
    if (!head) {
      (void)fh->Close();
      return Fail(head.error());
    }
    uint64_t ver = util::GetU64(*head);
    // Both versions are decoded with one layout.
    if (ver != 1 && ver != 2) {
      (void)fh->Close();
      return Fail(Error::Corruption("invalid base format"));
    }
    size_t pos = 8;
    size_t torn_at = 0;
    while (pos < b.size()) {
      size_t left = b.size() - pos;
      if (left < 4) {
        torn_at = pos;
        break;
      }
      auto lenAt = b.At(pos, 4);
      if (!lenAt) {
        (void)fh->Close();
        return Fail(lenAt.error());
      }
      uint32_t len = util::GetU32(*lenAt);
      if (len & 0x80000000u) {
        (void)fh->Close();
        return Fail(cust_error::MapSeriesDataBroken);
      }
      if (len > left - 4) {
        // A record of the written length cut by the end of the file is a torn final write;
        // anything else is damage.
        if (len != kRecordLength) {
          (void)fh->Close();
          return Fail(cust_error::MapSeriesDataBroken);
        }
        torn_at = pos;
        break;
      }
      auto body = b.At(pos + 4, len);
      if (!body) {
        (void)fh->Close();
        return Fail(body.error());
      }
      SeriesT s = DecodeRecord(std::span(*body, len));
      s.offset = static_cast<int64_t>(pos);
      s.Looping.LifeTime = LifeTimeOf(s.Looping);
      if (s.deleted) {
        deleted.push_back(s.offset);
      } else {
        if (!loaded.Peek(s.Id)) loaded.Put(std::move(s));  // the first record of an id wins
      }
      pos += 4 + len;
    }
    // end_ starts at the file size, and a torn tail below may lower it.
    end_ = static_cast<int64_t>(b.size());
    if (torn_at != 0) {
      if (torn == Torn::kRefuse) {
        (void)fh->Close();
        return Fail(Error(cust_error::MapSeriesDataBroken)
                        .WithContext(prefix + ".srd: torn record at " + std::to_string(torn_at)));
      }
      torn_.found = true;
      // Its id, class and type are the first 21 bytes.
      if (b.size() - torn_at >= 21) {
        // Reads from after the length field to the end of the file. DecodeRecord reads the missing
        // fields as zero.
        auto tail = b.At(torn_at + 4, b.size() - torn_at - 4);
        if (!tail) {
          (void)fh->Close();
          return Fail(tail.error());
        }
        const std::span<const uint8_t> body(*tail, b.size() - torn_at - 4);
        SeriesT s = DecodeRecord(body);
        DropCutTexts(s, body);
        s.offset = static_cast<int64_t>(torn_at);
        s.Looping.LifeTime = LifeTimeOf(s.Looping);
        // A live torn record not already loaded is rewritten whole, with its missing bytes as
        // zeros. For example, a body cut at 300 bytes keeps its id, class, type and name, and its
        // comment is cleared unless a zero byte shows where it ends.
        if (!s.deleted && !loaded.Peek(s.Id)) {
          auto rec = EncodeRecord(s);
          if (auto st = fh->WriteAt(rec, s.offset); !st) {
            (void)fh->Close();
            return st;
          }
          torn_.kept = s.Id;
          end_ = s.offset + static_cast<int64_t>(rec.size());
          loaded.Put(std::move(s));
        }
      }
      if (torn_.kept) {
        LOG_WARNING("series catalogue", prefix + ".srd", "ends with a torn record at", torn_at,
                    "; series", *torn_.kept, "is kept as far as its bytes go");
      } else {
        LOG_WARNING("series catalogue", prefix + ".srd", "ends with a torn record at", torn_at,
                    "; it is dropped");
        // Otherwise the torn bytes are cut off, so the next append starts at a record boundary.
        if (auto st = fh->Truncate(static_cast<int64_t>(torn_at)); !st) {
          (void)fh->Close();
          return st;
        }
        end_ = static_cast<int64_t>(torn_at);
      }
    }
  }
  // The file, the table and the counters change only after the whole file was read.
  file = std::move(fh);
  records_ = std::move(loaded);
  open_ = true;
  // The count is rebuilt from zero, with CountOwn applied to each loaded record.
  ownByTime_.store(0, std::memory_order_release);
  records_.ForEach([this](const SeriesT& rec) { CountOwn(rec, 1); });
  // Each block index is relinked according to whether its series now exists.
  for (const auto& idx : indexes.GetAll()) {
    std::lock_guard il(idx->mx);
    idx->linkSeries = records_.Peek(idx->Id) != nullptr;
  }
  return {};
}

Status MapSeries::WriteRecordLocked(const SeriesT& s) {
  if (!file) return Fail(cust_error::BaseNotOpened);
  auto rec = EncodeRecord(s);
  if (auto st = file->WriteAt(rec, s.offset); !st) return st;
  // end_ only grows, so a record rewritten in a reused slot below it leaves end_ unchanged.
  end_ = std::max<int64_t>(end_, s.offset + static_cast<int64_t>(rec.size()));
  return {};
}

Status MapSeries::Add(SeriesT s) {
  Status st;
  AddAll(std::span<const SeriesT>(&s, 1), std::span<Status>(&st, 1));
  return st;
}

void MapSeries::AddAll(std::span<const SeriesT> all, std::span<Status> out) {
  std::lock_guard lk(mu_);
  // Checked and put in order, so that a later record of the same id is refused as Add would;
  // the file is written once they all have their places.
  struct Placed {
    size_t k;
    int64_t offset;
    bool reused;
  };
  std::vector<Placed> placed;
  placed.reserve(all.size());
  std::vector<uint8_t> tail;  // the records that go at the end of the file, back to back
  for (size_t k = 0; k < all.size(); ++k) {
    if (!open_) {
      out[k] = Fail(cust_error::BaseNotOpened);
      continue;
    }
    if (records_.Peek(all[k].Id)) {
      out[k] = Fail(cust_error::IncorrectSeriesIdExist);
      continue;
    }
    auto cls = ValidSeriesType(all[k].Type);
    if (!cls) {
      out[k] = Fail(cls.error());
      continue;
    }
    SeriesT s = all[k];
    s.Class = *cls;
    s.deleted = false;
    // Reused slots come from the front of deleted and are written one by one later. New records
    // are encoded now into tail at consecutive offsets from end_; with end_ at 8, two new records
    // land at 8 and 8 + kRecordSize.
    const bool reused = !deleted.empty();
    if (reused) {
      s.offset = deleted.front();
      deleted.pop_front();
    } else {
      s.offset = end_ + static_cast<int64_t>(tail.size());
      tail.resize(tail.size() + kRecordSize);
      EncodeRecordInto(s, tail.data() + tail.size() - kRecordSize);
    }
    s.Looping.LifeTime = LifeTimeOf(s.Looping);
    placed.push_back({k, s.offset, reused});
    // Put before any write, so a later duplicate id in the same call is refused by the Peek above.
    records_.Put(std::move(s));
    out[k] = {};
  }
  // A record whose write failed is kept neither in memory nor in its slot.
  auto drop = [&](const Placed& p, const Status& st) {
    out[p.k] = st;
    records_.Drop(all[p.k].Id);
  };
  std::vector<int64_t> giveBack;  // reused slots whose write failed, oldest first
  for (const Placed& p : placed) {
    if (!p.reused) continue;
    if (auto st = WriteRecordLocked(*records_.Peek(all[p.k].Id)); !st) {
      giveBack.push_back(p.offset);
      drop(p, st);
    }
  }
  // Slots whose write failed go back to the front, so they are reused first next time.
  deleted.insert(deleted.begin(), giveBack.begin(), giveBack.end());
  if (!tail.empty()) {
    // All new records go in one write. If that write fails, every new record of the call is
    // dropped and end_ stays put, so the next append reuses the same place.
    Status st = file ? file->WriteAt(tail, end_) : Fail(cust_error::BaseNotOpened);
    if (st) {
      end_ += static_cast<int64_t>(tail.size());
    } else {
      for (const Placed& p : placed) {
        if (!p.reused) drop(p, st);
      }
    }
  }
  // Only records whose status is still success are counted.
  for (const Placed& p : placed) {
    if (out[p.k]) CountOwn(*records_.Peek(all[p.k].Id), 1);
  }
}

Status MapSeries::Update(int64_t id, int64_t type, const std::string& name,
                         const std::string& comment, const LoopingT& looping, int64_t viewTimeMod) {
  std::lock_guard lk(mu_);
  if (!open_) return Fail(cust_error::BaseNotOpened);
  SeriesT* rec = records_.Peek(id);
  if (!rec) return Fail(cust_error::IncorrectSeriesNotFound);
  if (type < BOOL || type > BANY) return Fail(cust_error::IncorrectNewSeriesType);
  // The type may change only within the class that the series already has.
  if (ClassOfType(type) != rec->Class) return Fail(cust_error::IncorrectNewSeriesType);
  SeriesT next = *rec;
  next.Type = type;
  next.Name = name;
  next.Comment = comment;
  next.Looping = looping;
  next.Looping.LifeTime = LifeTimeOf(looping);
  next.ViewTimeMod = viewTimeMod;
  // Written before memory changes, so a failed write leaves the record as it was.
  if (auto st = WriteRecordLocked(next); !st) return st;
  CountOwn(*rec, -1);
  CountOwn(next, 1);
  *rec = std::move(next);
  return {};
}

// Does nothing for a known id. Otherwise it appends a record named by its id at end_, without
// taking a deleted slot and without checking the type.
Status MapSeries::Store(int64_t id, uint8_t cls, int64_t type) {
  std::lock_guard lk(mu_);
  if (!open_) return Fail(cust_error::BaseNotOpened);
  if (records_.Peek(id)) return {};
  SeriesT s;
  s.Name = std::to_string(id);
  s.Id = id;
  s.Type = type;
  s.Class = cls;
  s.offset = end_;
  if (auto st = WriteRecordLocked(s); !st) return st;
  CountOwn(s, 1);
  records_.Put(std::move(s));
  return {};
}

Status MapSeries::Delete(int64_t id) {
  std::lock_guard lk(mu_);
  if (!open_) return Fail(cust_error::BaseNotOpened);
  const SeriesT* rec = records_.Peek(id);
  if (!rec) return Fail(cust_error::IncorrectSeriesNotFound);
  SeriesT gone = *rec;
  gone.deleted = true;
  if (auto st = WriteRecordLocked(gone); !st) return st;
  // On disk the slot keeps the record marked deleted, and its offset is queued for reuse by Add.
  deleted.push_back(gone.offset);
  CountOwn(*rec, -1);
  records_.Drop(id);
  return {};
}

cust_error::Result<std::optional<SeriesT>> MapSeries::Load(int64_t id) const {
  auto lk = util::LockSharedOrTry(mu_);
  // When the shared lock is not obtained, the caller gets WouldWait instead of blocking.
  if (!lk) return Fail(Error::WouldWait());
  const SeriesT* s = records_.Peek(id);
  if (!s) return std::optional<SeriesT>();
  return std::optional<SeriesT>(*s);
}

void MapSeries::PrefetchEntry(int64_t id) const {
  // A hint never waits: a writer holding or awaiting the lock means no prefetch this time.
  std::shared_lock lk(mu_, std::try_to_lock);
  if (!lk) return;
  if (const void* e = records_.Home(id)) PrefetchLine(e);
}

void MapSeries::PrefetchRecord(int64_t id) const {
  // A hint never waits: a writer holding or awaiting the lock means no prefetch this time.
  std::shared_lock lk(mu_, std::try_to_lock);
  if (!lk) return;
  if (const SeriesT* s = records_.Peek(id)) PrefetchLine(s);
}

cust_error::Result<std::optional<int64_t>> MapSeries::LoadType(int64_t id) const {
  auto lk = util::LockSharedOrTry(mu_);
  if (!lk) return Fail(Error::WouldWait());
  const SeriesT* s = records_.Peek(id);
  if (!s) return std::optional<int64_t>();
  return std::optional<int64_t>(s->Type);
}

cust_error::Result<std::optional<LoopingT>> MapSeries::LoadLooping(int64_t id) const {
  auto lk = util::LockSharedOrTry(mu_);
  if (!lk) return Fail(Error::WouldWait());
  const SeriesT* s = records_.Peek(id);
  if (!s) return std::optional<LoopingT>();
  return std::optional<LoopingT>(s->Looping);
}

std::map<int64_t, SeriesT> MapSeries::GetAll() const {
  std::shared_lock lk(mu_);
  std::map<int64_t, SeriesT> out;
  // Copies every record into a map ordered by id while holding the shared lock.
  records_.ForEach([&out](const SeriesT& rec) { out.emplace(rec.Id, rec); });
  return out;
}

void MapSeries::CheckOrAdd(const SeriesT& s) {
  std::lock_guard lk(mu_);
  // Adds to memory only, with no file write, and leaves a known id untouched.
  if (!open_ || records_.Peek(s.Id)) return;
  CountOwn(s, 1);
  records_.Put(s);
}

Status MapSeries::Close() {
  std::lock_guard lk(mu_);
  // The table is emptied before the file is closed. A file-close error is returned, but the handle
  // is dropped either way.
  open_ = false;
  records_.Clear();
  ownByTime_.store(0, std::memory_order_release);
  deleted.clear();
  if (!file) return {};
  Status st = file->Close();
  file.reset();
  return st;
}

}  // namespace korvald::velkorn
