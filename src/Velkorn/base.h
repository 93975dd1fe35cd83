// BaseT: one base record of the registry, with its stored form, its status events and the info
// block of a new base's data file.
//
// Stored form: the document of key "name" in the catalogue collection "bases" (and the records of
// the legacy "bases.json"), fields in this order with these keys:
//   "uid" text, "name" text, "comment" text, "path" text, "data_size" int, "status" int,
//   "looping" {"type" int, "lt" text}, "db_size" text, "fs_type" text, "auto_add_series" bool,
//   "auto_save" bool, "auto_save_duration" text, "auto_save_interval" text
// Everything else (the lock, the parsed size, the connection count, the byte order, the
// converter, the open engine) lives only in memory.
//
// Thread-safety: a live record is shared by the registry and its users. Its fields are read and
// changed under `mx` (the base's own lock), taken after the registry lock and before the engine's
// locks; the connection count is atomic; the open engine is read through Db(), which takes only a
// small lock of its own, so a reader never waits for an open, a close or a repair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Plenvar/structs/fields.h"
#include "Velkorn/Config/looping.h"
#include "Velkorn/base_status.h"
#include "base_fs/file.h"
#include "cust_error/error.h"
#include "tamv-convert/convert.h"

namespace korvald::velkorn {

class Velkorn;

// A base's retention setting as stored; the parsed life time is never written.
struct BaseLoopingT : config::LoopingT {
  static const zelt::structs::FieldList<BaseLoopingT>& Fields();
};

// The stored fields of a base record.
struct BaseRecordT {
  std::string Uid;
  std::string Name;
  std::string Comment;
  std::string Path;
  int64_t DataSize = 0;
  int64_t Status = 0;
  BaseLoopingT Looping;
  std::string DbSize;
  std::string FsType;
  bool AutoAddSeries = false;
  bool AutoSave = false;
  std::string AutoSaveDuration;
  std::string AutoSaveInterval;

  static const zelt::structs::FieldList<BaseRecordT>& Fields();
};

struct BaseT : BaseRecordT {
  BaseT() = default;
  explicit BaseT(const BaseRecordT& r) : BaseRecordT(r) {}
  BaseT(const BaseT&) = delete;
  BaseT& operator=(const BaseT&) = delete;

  // The base's own lock. Timed, so that a connect can give up on a holder that keeps it long (a
  // repair) instead of waiting behind it.
  std::timed_mutex mx;

  // Guarded by mx.
  int64_t size = 0;       // the size limit in bytes
  int64_t ConvOrder = 0;  // byte order of typed values: 0 big-endian (never set otherwise)
  tamv_types::ConvertT Converter;
  base_fs::Env* env = nullptr;  // file layer of the side files; nullptr: the system (tests set it)
  // After a repair that failed for a cause outside the base (RefusedBySystem, base_fs/file.h): when
  // the automatic repair may try again (repair.h), and how many such repairs failed in a row. None
  // when no retry is due: the base never failed so, or its last repair failed for a cause in its
  // own files, which only a repair asked for by a client may take on.
  std::optional<std::chrono::steady_clock::time_point> repairRetryAt;
  int repairFailures = 0;

  std::atomic<int64_t> connections{0};

  // Set at start-up when the stored record could not be read: the error, which names the
  // document's file. Such a record holds only its name and BASE_CORRUPTED; it is listed but never
  // opened, repaired, moved, removed or stored (those answer this error), so the damaged document
  // stays as it is. Never changed once the record is in the registry.
  std::optional<cust_error::Error> Unreadable;

  // A copy of the stored fields. REQUIRES: mx.
  BaseRecordT Record() const { return static_cast<const BaseRecordT&>(*this); }
  // The same, taken under mx (for a caller that does not hold it).
  BaseRecordT LockedRecord() {
    std::lock_guard lk(mx);
    return Record();
  }

  // The open engine, or none.
  std::shared_ptr<Velkorn> Db() const;
  void SetDb(std::shared_ptr<Velkorn> db);
  void ClearDb() { SetDb(nullptr); }
  int64_t GetConnectionsCount() const { return connections.load(); }

  // Writes the record into "bases" (see Update in base.cc). REQUIRES: mx.
  cust_error::Status Update();
  // Store the text as given (the auto-save thread falls back to its defaults for a bad one).
  // REQUIRES: mx.
  cust_error::Status SetAutoSaveDuration(const std::string& d);
  cust_error::Status SetAutoSaveInterval(const std::string& i);
  // Parses a new size limit into `size` after the free-space check of a growth; the caller sets
  // DbSize. REQUIRES: mx.
  cust_error::Status SetDbSize(const std::string& text);

  // Base status events (kind BaseStatus): to every session, and with `newConnection` also to the
  // session `key` with BASE_HAS_CONNECTION added; Single: the first form to `key` alone.
  // REQUIRES: mx.
  void SendBaseStatus(int64_t key, bool newConnection) const;
  void SendBaseStatusSingle(int64_t key) const;

  // Block 0 of a new data file: version 1, typ 0, rows per block, byte order, 8, 8, 4, zeros.
  std::vector<uint8_t> GenerateInfoBlock() const;

 private:
  mutable std::mutex db_mx_;
  std::shared_ptr<Velkorn> db_;  // guarded by db_mx_
};

// A size text parsed as ByteSize, refused (with the parser's out-of-range error) when it does not
// fit the signed limits the block layer uses.
cust_error::Result<int64_t> ParseDbSize(const std::string& text);

// Free bytes of the file system holding `path` (free blocks times block size; 0 when the query
// fails).
uint64_t FreeSpace(const std::string& path);

inline constexpr uint64_t kMinFreeSpace = 5242880;  // 5 MiB a base must always leave free

// The warning of a base created or grown that the free space of its file system refused:
// "<what>: <free> free on the file system of <folder>, <needed> needed".
void LogNoRoom(const std::string& what, const std::string& folder, uint64_t free, uint64_t needed);

using base_fs::RefusedBySystem;

}  // namespace korvald::velkorn
