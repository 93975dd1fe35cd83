// What the backup and restore run bodies share: the task status events, the file name masks,
// the check of a backup file's path (backup_target.h) and the handling of the task's command queue.
//
// TaskStatus event (kind 14, published with the key -1 to every observer): an OutPacketT with
// "cmd", "id" and "desc" empty, code 0 and p = {"Id": task id, "Status": "Start" | "Tick" |
// "Pause" | "Stop" | "End" | "Error"}, plus "P" (the progress value) for "Tick" and "E" (the
// error's text) for "Error". The error form (SendBackupError): p empty, code = the error's
// catalogue code or -1, desc = the error's text.
//
// Thread-safety: the functions are safe from any thread; a RunControl belongs to one run.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "Velkorn/backup_target.h"
#include "Velkorn/task_run.h"
#include "cust_error/error.h"

namespace korvald::velkorn {

// Publishes the status event; `value` becomes "P" for "Tick" and "E" for "Error".
void SendBackupStatus(int64_t key, int64_t taskId, std::string_view status,
                      const nlohmann::ordered_json& value = nullptr);
void SendBackupError(int64_t key, const cust_error::Error& err);

// The mask with, in this order, "%y" (year), "%m" (English month name), "%d" (day without
// leading zero), "%t" (hh:mm, 24-hour) and "%base" (the base name) replaced; `now` is local time.
std::string NameGenerator(std::string_view mask, std::string_view baseName, const std::tm& now);
// The same at the local time now.
std::string NameGenerator(std::string_view mask, std::string_view baseName);
// An RE2 pattern (not anchored) that matches exactly the texts NameGenerator makes of `mask` for
// `baseName` at some time: each placeholder as the texts it can become ("%y" digits, "%m" a month
// name, "%d" one or two digits, "%t" hh:mm, "%base" the base name), everything else as it is.
std::string NameMaskPattern(std::string_view mask, std::string_view baseName);

// The command side of one run: takes waiting commands, publishes them and holds the run while
// paused. A requested stop token counts as "Stop"; so does a command queue closed by its task
// while the run is held.
class RunControl {
 public:
  RunControl(int64_t taskId, std::shared_ptr<CommandQueue> cmd, std::stop_token stop)
      : taskId_(taskId), cmd_(std::move(cmd)), stop_(std::move(stop)) {}

  // Takes the commands waiting (and, while held, waits for the next). True when the run is to
  // stop; "Stop" has not been published yet then (the restore publishes a "Tick" first).
  bool StopRequested();
  const std::stop_token& Stop() const { return stop_; }

 private:
  const int64_t taskId_;
  const std::shared_ptr<CommandQueue> cmd_;
  const std::stop_token stop_;
  bool held_ = false;
};

// How a run body ended.
enum class RunOutcome { kDone, kStopped, kFailed };

// Publishes "Error" with the failure's text, then "End"; returns kFailed.
RunOutcome RunFailedWith(int64_t taskId, const cust_error::Error& err);

// The log lines of one backup or restore run: at its start
//   INFO: ... <kind> task <id> of base "<base>" started: <what>
// and at its end, by the outcome,
//   INFO: ... <kind> task <id> of base "<base>" ended: <rows> rows, <bytes> bytes, file <file>
//   INFO: ... <kind> task <id> of base "<base>" stopped after <rows> rows
//   ERROR: ... <kind> task <id> of base "<base>" failed after <rows> rows: <cause>
// A run counts its rows and bytes into it and names its file once it knows it.
struct RunLogT {
  RunLogT(const char* kind, int64_t taskId, std::string base);
  void Started(const std::string& what) const;
  // The failure's cause, kept for End (RunFailedWith's caller sets it).
  RunOutcome Failed(const cust_error::Error& err);
  void End(RunOutcome out) const;

  std::string file;
  int64_t rows = 0;
  int64_t bytes = 0;

 private:
  std::string Head() const;
  const char* kind_;
  int64_t taskId_;
  std::string base_;
  std::string cause_;
};

// Posts the final state of a run that ended with `out` (RunFinished, RunStopped or RunFailed):
// waits for room (on a hand-over queue, for the monitor to take it) until the queue closes or the
// run's stop token is requested.
void PostRunState(StateQueue* state, RunOutcome out, const std::stop_token& stop);

}  // namespace korvald::velkorn
