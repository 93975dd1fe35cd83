// MapSeries: the series catalogue of one open base, mirrored record by record into ".srd"
// (docs/storage-format.md).
//
// ".srd" (base file prefix + ".srd"), big-endian:
//   off  width      content
//   0    8          version: 2 for new files; 1 and 2 are read, others are "invalid base format"
//   8    591 each   records, back to back; a record never moves
// Record (kRecordSize = 591; texts are their bytes cut to the width, then zero bytes):
//   off  width  field
//   0    4      L = 587, unsigned: bytes after this field
//   4    8      Id
//   12   1      Class
//   13   8      Type
//   21   255    Name
//   276  255    Comment
//   531  1      deleted (1 deleted, 0 live)
//   532  8      ViewTimeMod
//   540  1      Looping.Type
//   541  50     Looping.Lt
// A text reads back up to its first zero byte. Records shorter than 587 are read with the missing
// fields 0 or empty. A length with its top bit set, or one running past the end of the file, is
// MapSeriesDataBroken (16000). A final record cut short by the end of the file (a write torn by a
// kill or a full disk) is too, with the context "torn record": the base is then broken and its
// repair opens the catalogue with Torn::kRepair, which keeps such a record as far as its bytes go
// (when they hold its id, class and type; a text they cut is left empty, a cut name becomes the id
// in decimal), writes it back whole, or else drops it (the file is cut before it); either way a
// warning is logged and TornRecord() tells what was found. An empty or shorter than 8-byte file
// beside series indexes counts as a torn file there: the version is written again.
// Deleted records keep their slot until Add reuses it (oldest first); Store (series known only
// through its blocks) always appends.
//
// Thread-safety: every operation runs under the catalogue lock, file writes included. The lookups
// and GetAll hand out copies; only Update (and Add/Store/Delete) change the catalogue's own
// records, so a change is never half seen.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velkorn/Util/no_wait.h"
#include "Velkorn/base_lock.h"
#include "Velkorn/id_table.h"
#include "Velkorn/series.h"
#include "Velkorn/series_types.h"
#include "base_fs/file.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

class MapIndexBlockT;

class MapSeries {
 public:
  static constexpr uint64_t version = 2;
  static constexpr size_t kRecordSize = 591;
  static constexpr uint32_t kRecordLength = 587;

  explicit MapSeries(base_fs::Env* env = nullptr) : env_(env ? env : base_fs::Env::Default()) {}

  // What Open does with a torn final record: refuse (the base open), or keep what it can (repair).
  enum class Torn { kRefuse, kRepair };
  // What an Open with Torn::kRepair found: a torn record (or file), and the id of the record kept.
  struct TornT {
    bool found = false;
    std::optional<int64_t> kept;
  };

  cust_error::Status Open(const std::string& prefix, const MapIndexBlockT& indexes,
                          Torn torn = Torn::kRefuse);
  TornT TornRecord() const;
  cust_error::Status Add(SeriesT s);
  // Adds the records of `all` in their order under one hold of the lock, each exactly as Add
  // would (a second record of an id in `all` is refused as taken); out[k] is record k's outcome.
  // The records at the end of the file go out in one write: when it fails, each of them gets its
  // error and none is kept.
  void AddAll(std::span<const SeriesT> all, std::span<cust_error::Status> out);
  cust_error::Status Update(int64_t id, int64_t type, const std::string& name,
                            const std::string& comment, const LoopingT& looping,
                            int64_t viewTimeMod);
  // Registers a series known only through a block of it: named by its id, of type `type`.
  cust_error::Status Store(int64_t id, uint8_t cls, int64_t type = SANY);
  cust_error::Status Delete(int64_t id);
  // The lookups of one series (none when the catalogue does not know it), copies taken under the
  // lock. Inside a no-wait scope (Util/no_wait.h) they answer WouldWait while another thread
  // holds the catalogue's lock, which is held across file writes; outside one they never fail.
  cust_error::Result<std::optional<SeriesT>> Load(int64_t id) const;
  cust_error::Result<std::optional<int64_t>> LoadType(int64_t id) const;
  cust_error::Result<std::optional<LoopingT>> LoadLooping(int64_t id) const;
  // fn(record) under the lock, for a lookup that copies only some fields; false when the catalogue
  // does not know `id`. WouldWait as the lookups above. fn may take no lock.
  template <typename Fn>
  cust_error::Result<bool> Visit(int64_t id, Fn&& fn) const {
    auto lk = util::LockSharedOrTry(mu_);
    if (!lk) return cust_error::Fail(cust_error::Error::WouldWait());
    const SeriesT* s = records_.Peek(id);
    if (!s) return false;
    fn(*s);
    return true;
  }
  // Prefetches for a lookup of `id` soon: the table entry it reads, then (a little later, once
  // that is in) the record.
  void PrefetchEntry(int64_t id) const;
  void PrefetchRecord(int64_t id) const;
  std::map<int64_t, SeriesT> GetAll() const;
  // Whether any series has a retention by time of its own (a writer that finds none, and no
  // inherited one by time, needs to look up no series' own setting).
  bool AnyOwnByTime() const { return ownByTime_.load(std::memory_order_acquire) > 0; }
  void CheckOrAdd(const SeriesT& s);
  cust_error::Status Close();

  static std::vector<uint8_t> EncodeRecord(const SeriesT& s);
  // The same into kRecordSize bytes at `p`, which are zero.
  static void EncodeRecordInto(const SeriesT& s, uint8_t* p);
  // Reads the bytes after a record's length field.
  static SeriesT DecodeRecord(std::span<const uint8_t> body);

 private:
  cust_error::Status WriteRecordLocked(const SeriesT& s);
  static std::chrono::nanoseconds LifeTimeOf(const LoopingT& l);
  // Counts a record going in (+1) or out (-1) of the catalogue in ownByTime_. REQUIRES: mu_ held.
  void CountOwn(const SeriesT& s, int delta) {
    if (s.Looping.Type == LoopingByTime) ownByTime_.fetch_add(delta, std::memory_order_release);
  }

  // The live records by series id: the engine's flat id table (id_table.h) names each record's
  // place in one vector; the places of dropped records are taken again first. Listings sort by id.
  class RecordsT {
   public:
    SeriesT* Peek(int64_t id) {
      const auto* e = table_.Find(id);
      return e ? &records_[e->slot] : nullptr;
    }
    const SeriesT* Peek(int64_t id) const {
      const auto* e = table_.Find(id);
      return e ? &records_[e->slot] : nullptr;
    }
    // Where a lookup of `id` starts reading: for a prefetch.
    const void* Home(int64_t id) const { return table_.Home(id); }
    // Adds the record of a series it does not hold.
    void Put(SeriesT s) {
      const int64_t id = s.Id;
      uint32_t at;
      if (!free_.empty()) {
        at = free_.back();
        free_.pop_back();
        records_[at] = std::move(s);
      } else {
        at = static_cast<uint32_t>(records_.size());
        records_.push_back(std::move(s));
      }
      table_.Set(id, at, nullptr);
    }
    void Drop(int64_t id) {
      const auto* e = table_.Find(id);
      if (!e) return;
      const uint32_t at = e->slot;
      records_[at] = SeriesT{};
      free_.push_back(at);
      table_.Erase(id);
    }
    // Calls fn on every record, in no particular order.
    template <typename Fn>
    void ForEach(Fn fn) const {
      table_.ForEach([&](const auto& e) { fn(records_[e.slot]); });
    }
    void Reserve(size_t n) {
      records_.reserve(n);
      table_.Reserve(n);
    }
    void Clear() {
      std::vector<SeriesT>().swap(records_);
      std::vector<uint32_t>().swap(free_);
      table_.Clear();
    }

   private:
    std::vector<SeriesT> records_;
    std::vector<uint32_t> free_;  // places in records_ of dropped records
    IdTableT<void> table_;        // series id -> its place in records_
  };

  base_fs::Env* const env_;
  // Shared by the lookups, whole by changes and file writes.
  mutable BaseLockT mu_{BaseLockT::WaitCheck::kNotInNoWait};
  std::unique_ptr<base_fs::File> file;  // guarded by mu_
  bool open_ = false;                   // guarded by mu_: between Open and Close
  RecordsT records_;                    // guarded by mu_
  std::deque<int64_t> deleted;          // guarded by mu_
  int64_t end_ = 0;                     // guarded by mu_: file length
  TornT torn_;                          // guarded by mu_
  std::atomic<int64_t> ownByTime_{0};   // records with their own retention by time
};

}  // namespace korvald::velkorn
