// Backup and restore tasks: the task record, the live task with its run, and the task registry
// `Tasks`, which mirrors every task into the catalogue collection "tasks".
//
// Stored form: one document per task in "tasks", named by the decimal id (key field "ID"),
// fields in this order: "id" int, "name" text, "comment" text, "lastStart" int (Unix ms of the
// last backup start), "state" int, "typ" int, "parameters" {text: value}. The JSON form is the
// same. Parameters (all optional, checked when a run starts):
//   "baseName" text, "backupName" text, "backupPath" text, "series" text (backups: "*", "3",
//   "3-7", "-5", comma-separated), "rangeType" number (0 all, 1 since "lastTime", 2 "startTime"
//   to "endTime"), "startTime", "endTime", "lastTime" numbers (engine times).
// The legacy file "db.tl" (legacy_tasks.h) is imported at start-up and then deleted.
// Every start checks the file of the run (Velkorn/backup_target.h): it must lie directly in a
// folder that is none of the server's own (IncorrectTaskBackupPath), and a backup's name mask
// must pass ValidName (IncorrectTaskBackupName); a refused start leaves the task in state 3.
//
// A run: Start connects the task's base with the sessionless key, starts the engine's run body
// (backup or restore) on a thread of its own and a monitor thread that waits for the final state
// the run posts (0 stopped, 3 failed, 4 finished). Once the run body has ended the monitor
// releases the base, then records that state in the task and drops the run in one step, and then
// hands the state to the run's owner (the schedule that started it, schedules.h; a run a client
// starts has none). So a task that shows a final state has no run, and a task keeps one run at a
// time: a start while a run is in progress is a resume or nothing (below), or IncorrectTaskState.
// Pause and Stop send "Pause" / "Stop" to the run's command queue.
//
// At load a task stored as running or paused (1, 2) has no run any more: it is taken as stopped
// (0), as after a Stop.
//
// Thread-safety: every member of TasksT and TaskItemT is safe from any thread. A live task
// guards its fields with its own mutex (never held across a store call, a base connect or a
// send on a queue); the registry mutex guards the map and LastId and is held across the store
// calls (lock order: registry mutex, task mutex, store locks). Runs and monitors hold their task
// by shared ownership, so a task removed or replaced while it runs stays alive until they end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Plenvar/structs/fields.h"
#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"

namespace korvald::tasks {

// Task types (stored in "typ": never renumber).
inline constexpr int64_t Backup = 0;
inline constexpr int64_t Restore = 1;

// Task states (stored in "state": never renumber).
inline constexpr int64_t TaskIdle = 0;
inline constexpr int64_t TaskRunning = 1;
inline constexpr int64_t TaskPaused = 2;
inline constexpr int64_t TaskFailed = 3;
inline constexpr int64_t TaskFinished = 4;

// Backup range types ("rangeType").
inline constexpr int64_t BackupAll = 0;
inline constexpr int64_t BackupNextRange = 1;
inline constexpr int64_t BackupRanged = 2;

// The stored fields of a task; a plain copyable value.
struct TaskT {
  int64_t ID = 0;
  std::string Name;
  std::string Comment;
  int64_t NextStart = 0;  // read from the legacy file only, never stored nor used
  int64_t LastStart = 0;
  int64_t State = TaskIdle;
  int64_t Typ = Backup;
  zelt::structs::Doc Parameters = zelt::structs::Doc::object();

  static const zelt::structs::FieldList<TaskT>& Fields();
};

// Receives every state a task's monitor records for one run (a schedule's state link). Called on
// the monitor's thread with no lock of the task held; must not block for long.
using StateSinkT = std::function<void(int64_t state)>;

// Who starts a run: a client (schedule -1, no sink), or the schedule `schedule`, whose sink
// receives the states of that run only.
struct RunOwnerT {
  int64_t schedule = -1;
  StateSinkT sink;
};

struct RunT;  // one run in progress: its command queue and its link to the engine (tasks.cc)

// A live task: its record and its current run.
class TaskItemT : public std::enable_shared_from_this<TaskItemT> {
 public:
  explicit TaskItemT(TaskT rec) : rec_(std::move(rec)) {}
  TaskItemT(const TaskItemT&) = delete;
  TaskItemT& operator=(const TaskItemT&) = delete;

  // A copy of the stored fields.
  TaskT Record() const;
  int64_t Id() const;
  int64_t State() const;
  // Whether a run is in progress (the task has a command queue).
  bool HasCommandQueue() const;

  // Starts a run for `owner`: IncorrectTaskNotLoaded is for a missing task (TasksT::Start).
  // While a run is in progress: a running one is left alone and a paused one with no command
  // pending is resumed ("Start"), by a client or by the schedule that started the run; anything
  // else (the run of another owner, a run still ending after a Stop, a command on its way) is
  // IncorrectTaskState. A task in state 1 with no run yet (a start in progress) is left alone by
  // a client and refused to a schedule. Otherwise State becomes 1 and StartBackup /
  // StartRestoreBackup runs; a failure sets State 3 and is returned.
  cust_error::Status Start(RunOwnerT owner = {});
  // "Pause" to a running task's run (State 2); "Stop" to any run of a task not idle (State 0).
  // Each applies only while no other command is pending; otherwise nothing happens.
  void Pause();
  void Stop();

  // Sets State.
  void SetState(int64_t state);

 private:
  friend class TasksT;
  friend struct RunT;

  cust_error::Status StartBackup(RunOwnerT owner);
  cust_error::Status StartRestoreBackup(RunOwnerT owner);
  // Makes the run `run` the task's current one.
  void BeginRun(const std::shared_ptr<RunT>& run);
  // Replaces the stored fields; while a run is in progress State stays the run's.
  void Replace(const TaskT& rec);
  // The monitor's side, once the run has ended and released its base: records its final state
  // (and a backup's last row time) and drops the run in one step, then hands the state to the
  // run's owner.
  void EndRun(const std::shared_ptr<RunT>& run, int64_t state, std::optional<int64_t> lastTime);
  // Sends `cmd` on the run's queue with the pending-command mark set, then clears the mark.
  void SendCommand(const std::shared_ptr<RunT>& run, const char* cmd);

  mutable std::mutex mtx_;
  // Guarded by mtx_.
  TaskT rec_;
  std::shared_ptr<RunT> run_;  // none while no run
  // Set by Pause, Stop and the resume step of Start; cleared when the run takes the command or
  // ends, so that every run can be paused, resumed and stopped again.
  std::atomic<int32_t> commState_{0};
};

using TaskPtr = std::shared_ptr<TaskItemT>;

// The task registry.
class TasksT {
 public:
  // Fills the registry from `db` ("tasks"), then imports the legacy file `legacy_path` when there
  // is one: each of its tasks whose id is not stored yet is stored (a store failure is returned,
  // and the next start goes on from there), and the file is deleted once every task is in.
  // A task stored as running or paused is filed as stopped. Start-up only. A task whose document
  // cannot be read is left out and logged as an error naming the document's file.
  cust_error::Status Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path);

  // Gives the task the next id, stores it and files it; the id. IncorrectTaskExist when the id
  // is filed already; a store failure is returned (the id is used up all the same).
  cust_error::Result<int64_t> Add(TaskT task);
  // Writes the task's stored fields over its document and into the live task; a field the
  // document lacks (a parameter the legacy file did not carry) is added. IncorrectParamTaskId for
  // an unknown id.
  cust_error::Status Update(const TaskT& task);
  // IncorrectTaskNotFound for an unknown id, IncorrectDeleteNotStopTask for a task running or
  // paused.
  cust_error::Status Remove(int64_t id);
  // The live task, or nullptr.
  TaskPtr Get(int64_t id) const;
  // Copies of every task, in id order.
  std::vector<TaskT> GetAll() const;
  // Start of the task `id`: IncorrectTaskNotLoaded when there is none.
  cust_error::Status Start(int64_t id);

  int64_t LastId() const;

 private:
  mutable std::mutex mtx_;
  // Guarded by mtx_.
  std::shared_ptr<zelt::PlenvarT> db_;
  int64_t lastId_ = 0;
  std::map<int64_t, TaskPtr> task_;
};

// The process-wide registry.
extern TasksT Tasks;

// Start-up entries: Tasks.Load and Schedules.Load with the catalogue store and the legacy files
// "db.tl" / "db.sl" in the working folder; the job runner (schedules.h).
cust_error::Status LoadTasks();
cust_error::Status LoadSchedules();
// Removes, and logs, the temporary files that runs of the stored backup tasks left when the
// process ended under them (Velkorn/backup_parts.h). Start-up only, before any run can start.
void RemoveLeftBackupParts();
void StartJobRunner();
// Ends the job runner's wait at once and joins it; no scheduled start happens afterwards.
void StopJobRunner();

}  // namespace korvald::tasks
