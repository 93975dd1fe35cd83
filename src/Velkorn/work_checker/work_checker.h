// The work journal: when the server ran, when it was stopped and when it was gone after an
// unclean stop, kept as period documents of the catalogue collection "wchecker" (keyed by their
// start time), and the heartbeat file that tells a clean stop from an unclean one.
//
// A period (RangeT) is stored as JSON {"start_time": s, "stop_time": s, "state": n} (Unix
// seconds; a zero time is left out). States: WorkState 0 (ran), StopState 1 (stopped),
// ErrorState 2 (gone after an unclean stop). The stored periods form the sequence running,
// stopped, running, ... with a gap period between a running period and the next whenever the
// server was not stopped cleanly.
//
// Each new period starts at the later of its intended start and one second after the start of
// the period before it, so that no two periods share a key however short a run was; the period
// before it ends where the new one starts.
//
// Heartbeat file "db.wl" in the main folder: exactly 8 bytes, the Unix seconds of the last
// heartbeat as an unsigned big-endian integer. Written by Open before it returns and then every
// 60 s while the server runs; removed by Close. Found at Open, it means the server was not
// stopped cleanly: the last running period ends at the heartbeat, and a gap period runs from
// there to now; Open says so in a warning with the heartbeat's time. A file shorter than 8 bytes
// (cut while it was written) counts as a heartbeat at its modification time, with a warning; one
// found beside a stored stopped period was left by a clean stop that could not remove it, and is no
// sign of an unclean stop.
//
// Errors: a catalogue that cannot be read, or a heartbeat file that cannot be opened, fails Open,
// and the journal records nothing; Close then only removes the heartbeat file. Store errors of
// Open are logged and the periods stay in memory all the same. Close removes the file, then
// stores the running period's end and the stopped period whatever the removal gave, and returns
// the first error of the three.
//
// A period whose document cannot be read is left out and logged as an error naming the
// document's file; when it may be the latest, no earlier period is closed in its place, and no
// new period takes its key.
//
// Thread-safety: Open and Close are called once each by the entry point; the heartbeat thread and
// Close are serialised by the journal lock, so the heartbeat file is never written after Close
// removed it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"

namespace korvald::work_checker {

inline constexpr int8_t WorkState = 0;
inline constexpr int8_t StopState = 1;
inline constexpr int8_t ErrorState = 2;

inline constexpr const char* kCollection = "wchecker";
inline constexpr const char* kHeartbeatFile = "db.wl";

struct RangeT {
  int64_t StartTime = 0;
  int64_t StopTime = 0;
  int8_t State = 0;

  static const zelt::structs::FieldList<RangeT>& Fields();
};

class StatesT {
 public:
  // `db` is the catalogue store; `main_path` the main folder (ending with a separator); `now`
  // gives Unix seconds (the wall clock unless a test sets it); the heartbeat repeats every
  // `period`.
  StatesT(std::shared_ptr<zelt::PlenvarT> db, std::string main_path,
          std::function<int64_t()> now = nullptr,
          std::chrono::milliseconds period = std::chrono::seconds(60));
  ~StatesT();
  StatesT(const StatesT&) = delete;
  StatesT& operator=(const StatesT&) = delete;

  cust_error::Status Open();
  cust_error::Status Close();

  // The periods as held in memory, ascending by start (for tests and reports).
  std::vector<RangeT> Ranges() const;

 private:
  cust_error::Status Read();
  // The heartbeat's time, or none when there is no heartbeat file.
  cust_error::Result<std::optional<int64_t>> ReadHeartbeat() const;
  // REQUIRES: mu_ held, for every member below.
  cust_error::Status Insert(int64_t start, int64_t stop, int8_t state);
  cust_error::Status Write();
  void InsertLogged(int64_t start, int64_t stop, int8_t state);
  void WriteLogged();
  // The start of a new period intended at `t`: never at or before the last period's start.
  int64_t StartAfter(int64_t t) const;
  // Writes the heartbeat file; false when it cannot be opened (the heartbeat stops for good).
  bool Beat();
  void Tick(std::stop_token st);
  std::string HeartbeatPath() const { return main_path_ + kHeartbeatFile; }

  // Immutable after construction.
  const std::shared_ptr<zelt::PlenvarT> db_;
  const std::string main_path_;
  const std::function<int64_t()> now_;
  const std::chrono::milliseconds period_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<RangeT> ranges_;
  int64_t last_index_ = -1;
  int64_t last_update_ = 0;
  int64_t last_block_time_ = 0;
  bool closed_ = false;
  bool opened_ = false;
  bool latest_damaged_ = false;  // the latest stored period may be one that could not be read
  std::optional<int64_t> damaged_start_;  // the latest key among unreadable periods

  std::jthread ticker_;
};

}  // namespace korvald::work_checker
