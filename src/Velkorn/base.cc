/*
 * Stores, sizes and announces a base record. Update writes the record's fields into the
 * catalogue's "bases" collection under the record's Name, giving a record without a uid a new one
 * first. SetDbSize parses a new limit and refuses growth the file system cannot hold. The status
 * functions build BaseStatus events for sessions, and GenerateInfoBlock pads a new data file's
 * first block. The engine pointer is swapped under db_mx_, separate from mx.
 */
#include "Velkorn/base.h"

#include <algorithm>
#include <limits>

#include "Plenvar/structs/structs.h"
#include "Velkorn/Util/Disk/disk_usage.h"
#include "Velkorn/Util/data_size/byte_size.h"
#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/Util/len_readable.h"
#include "Velkorn/block_format.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "project/project.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
namespace structs = zelt::structs;

const structs::FieldList<BaseLoopingT>& BaseLoopingT::Fields() {
  // The function-local static is built once, on the first call, and the same list serves every
  // later map and parse.
  static const structs::FieldList<BaseLoopingT> f(
      structs::Field<BaseLoopingT, uint8_t>("Type", "type", &BaseLoopingT::Type),
      structs::Field<BaseLoopingT, std::string>("Lt", "lt", &BaseLoopingT::Lt));
  return f;
}

const structs::FieldList<BaseRecordT>& BaseRecordT::Fields() {
  // A member of BaseRecordT left out of this list would be neither written by Update nor read back
  // from the stored document.
  static const structs::FieldList<BaseRecordT> f(
      structs::Field("Uid", "uid", &BaseRecordT::Uid),
      structs::Field("Name", "name", &BaseRecordT::Name),
      structs::Field("Comment", "comment", &BaseRecordT::Comment),
      structs::Field("Path", "path", &BaseRecordT::Path),
      structs::Field("DataSize", "data_size", &BaseRecordT::DataSize),
      structs::Field("Status", "status", &BaseRecordT::Status),
      structs::Field("Looping", "looping", &BaseRecordT::Looping),
      structs::Field("DbSize", "db_size", &BaseRecordT::DbSize),
      structs::Field("FsType", "fs_type", &BaseRecordT::FsType),
      structs::Field("AutoAddSeries", "auto_add_series", &BaseRecordT::AutoAddSeries),
      structs::Field("AutoSave", "auto_save", &BaseRecordT::AutoSave),
      structs::Field("AutoSaveDuration", "auto_save_duration", &BaseRecordT::AutoSaveDuration),
      structs::Field("AutoSaveInterval", "auto_save_interval", &BaseRecordT::AutoSaveInterval));
  return f;
}

std::shared_ptr<Velkorn> BaseT::Db() const {
  // The shared_ptr is copied under db_mx_, so the caller keeps the engine alive even when another
  // thread clears it right afterwards.
  std::lock_guard lk(db_mx_);
  return db_;
}

void BaseT::SetDb(std::shared_ptr<Velkorn> db) {
  std::lock_guard lk(db_mx_);
  // The previous pointer is dropped here, still under db_mx_; if it held the last reference, the
  // engine is destroyed while the lock is held.
  db_ = std::move(db);
}

Status BaseT::Update() {
  if (Unreadable) return Fail(*Unreadable);  // the damaged document is never written over
  // This is the project's catalogue, not this base's engine; without it nothing can be stored.
  auto& db = project::Prj.DB;
  if (!db) return Fail(cust_error::BaseNotOpened);
  // The document uses the keys of Fields, such as "name" and "db_size".
  structs::Doc fields = structs::Map(Record());
  bool strict = true;
  if (Uid.empty()) {
    // A record from an older store gets its uid now; the update may add the keys it lacks.
    Uid = util::GenSUid("s");
    fields["uid"] = Uid;
    strict = false;
  } else {
    fields.erase("uid");  // the stored uid is kept
  }
  // The document updated is the one whose primary key equals this record's Name.
  return db->NewUpdate()
      .To("bases")
      .PKs({Name})
      .FieldSet(std::move(fields))
      .Strict(strict)
      .Update();
}

Status BaseT::SetAutoSaveDuration(const std::string& d) {
  // No check here: any text is stored and the call always returns success.
  AutoSaveDuration = d;
  return {};
}

Status BaseT::SetAutoSaveInterval(const std::string& i) {
  AutoSaveInterval = i;
  return {};
}

Result<int64_t> ParseDbSize(const std::string& text) {
  data_size::ByteSize bs;
  if (auto st = bs.UnmarshalText(text); !st) return Fail(st.error());
  // bs.value is unsigned; anything above 9223372036854775807 would turn negative in the cast
  // below, so it is refused first.
  if (bs.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // Beyond the signed limit the block layer compares with: refused like a number too large.
    std::string msg = "size UnmarshalText: parsing \"" + text + "\": value out of range";
    return Fail(Error::InvalidArgument(std::move(msg)));
  }
  return static_cast<int64_t>(bs.value);
}

uint64_t FreeSpace(const std::string& path) { return disk::NewDiskUsage(path).Free(); }

void LogNoRoom(const std::string& what, const std::string& folder, uint64_t free, uint64_t needed) {
  auto text = [](uint64_t n) { return util::LenReadable(static_cast<int64_t>(n), 1); };
  LOG_WARNING(what + ": " + text(free) + " free on the file system of " + folder + ", " +
              text(needed) + " needed (" + cust_error::BaseNoFreeDiskSpace.Error() + ")");
}

Status BaseT::SetDbSize(const std::string& text) {
  // An empty text never reaches the parser and gets BaseIncorrectSize.
  if (text.empty()) return Fail(cust_error::BaseIncorrectSize);
  auto v = ParseDbSize(text);
  if (!v) return Fail(v.error());
  // Only growth is checked: a smaller or equal limit passes once parsed.
  if (*v > size) {
    const uint64_t growth = static_cast<uint64_t>(*v - size);
    const uint64_t free = FreeSpace(Path);
    // Both must hold: the free space covers the growth and is at least kMinFreeSpace. Growth of 50
    // MiB with 52 MiB free passes; growth of 1 MiB with 3 MiB free fails on the second test.
    if (free < growth || free < kMinFreeSpace) {
      LogNoRoom("base \"" + Name + "\" not grown to " + text, Path, free,
                std::max(growth, kMinFreeSpace));
      return Fail(cust_error::BaseNoFreeDiskSpace);
    }
  }
  // size changes only after every check passed; DbSize stays as it was.
  size = *v;
  return {};
}

namespace {

event::EventT StatusEvent(const std::string& name, int64_t status) {
  event::OutPacketT p;
  p.Param["status"] = status;
  p.Param["baseName"] = name;
  event::EventT ev;
  ev.Type = event::BaseStatus;
  ev.Event = p;
  return ev;
}

}  // namespace

// The registry calls these under its lock on every connect and disconnect: an event nobody would
// receive is not built.
void BaseT::SendBaseStatus(int64_t key, bool newConnection) const {
  // Asks whether any observer has subscribed to BaseStatus; the broadcast carries the stored
  // Status unchanged.
  if (event::Event().Listening(event::BaseStatus, event::EventSystemT::kNoKey)) {
    event::Event().Publish(StatusEvent(Name, Status), event::EventSystemT::kNoKey);
  }
  if (newConnection && key != event::EventSystemT::kNoKey) {
    // Only the connecting session gets the status with BASE_HAS_CONNECTION added by SetStatus; the
    // stored Status itself is not changed.
    event::Event().Send(StatusEvent(Name, SetStatus(Status, BASE_HAS_CONNECTION)), key);
  }
}

void BaseT::SendBaseStatusSingle(int64_t key) const {
  if (key == event::EventSystemT::kNoKey) return;  // never an observer's key
  event::Event().Send(StatusEvent(Name, Status), key);
}

std::vector<uint8_t> BaseT::GenerateInfoBlock() const {
  // A DataSize of 0 counts as unset and falls back to kDefaultDataSize rows per block.
  const int64_t rows = DataSize == 0 ? kDefaultDataSize : DataSize;
  std::vector<uint8_t> b = velkorn::GenerateInfoBlock(rows, ConvOrder);
  // The generated bytes are padded with zeros, or cut, to BlockSizeFor(rows), so block 0 takes the
  // full block size for that row count.
  b.resize(static_cast<size_t>(BlockSizeFor(rows)), 0);
  return b;
}

}  // namespace korvald::velkorn
