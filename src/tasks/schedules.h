// Schedules: the schedule record, the schedule registry `Schedules`, which mirrors every
// schedule into the catalogue collection "schedules", and the job runner that starts due
// schedules.
//
// Stored form: one document per schedule in "schedules", named by the decimal id (key field
// "Id"), fields in this order: "id" int, "name" text (unique), "comment" text, "taskId" int,
// "enabled" bool, "jobType" int (0 once, 1 repeat), "startTime" int (Unix ms of the next start),
// "interval" text (a duration text, "d" allowed), "retryCount" int (kept, not used), "state" int
// (0 idle, 1 running, else the final state of the last run: 0, 3 or 4), "lastTime" int (Unix ms
// of the last start), "lastDuration" text (short duration text). The JSON form is the same.
// The legacy file "db.sl" (legacy_tasks.h) is imported at start-up and then deleted.
//
// The job runner: every period (30 s) one pass over all schedules (RunPass). A schedule whose
// start time has come and whose run finished (4) is booked: its last duration is set, a "once"
// schedule is disabled, a "repeat" one moves to the first point of its interval grid after now,
// and it becomes idle. An idle, enabled schedule whose start time has come starts its task. Each
// change is published as an UpdateSchedule event and saved. A failed schedule (3) is not
// started again until a client starts or changes it (a change makes it idle). A once schedule
// needs no interval; a schedule stored as running or paused (1, 2) is idle at load.
//
// State link: each start of a schedule makes it the owner of the run it starts (tasks.h), whose
// final state is stored in the schedule's State, for as long as the schedule stays in the
// registry; runs of other schedules or of clients never reach it. A start while the task has a
// run of another owner is refused (IncorrectTaskState). The states pass through an inbox of the
// registry and reach the schedule, in order, before any later operation reads it.
//
// Thread-safety: every member is safe from any thread. One mutex guards the map, LastId and every
// schedule's fields, and is held across store calls and task starts (lock order: this mutex, the
// task registry's and a task's mutex, the store's locks). A stop or pause of a task is sent
// after the mutex is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Plenvar/structs/fields.h"
#include "Plenvar/zelt/zelt.h"
#include "cust_error/error.h"
#include "tasks/tasks.h"

namespace korvald::tasks {

// Job types (stored in "jobType": never renumber).
inline constexpr int64_t ScheduleOnce = 0;
inline constexpr int64_t ScheduleRepeat = 1;

// The stored fields of a schedule; a plain copyable value.
struct ScheduleT {
  int64_t Offset = 0;  // not stored, not used
  int64_t Id = 0;
  std::string Name;
  std::string Comment;
  int64_t TaskId = 0;
  bool Enabled = false;
  int64_t JobType = ScheduleOnce;
  int64_t StartTime = 0;
  std::string Interval;
  int64_t RetryCount = 0;
  int64_t State = 0;
  int64_t LastTime = 0;
  std::string LastDuration;

  static const zelt::structs::FieldList<ScheduleT>& Fields();
};

// A schedule in the registry: its record and its current task.
struct ScheduleItemT {
  ScheduleT Rec;
  TaskPtr Task;  // the current task; none until a start looks it up
};

class SchedulesT {
 public:
  SchedulesT();
  ~SchedulesT();
  SchedulesT(const SchedulesT&) = delete;
  SchedulesT& operator=(const SchedulesT&) = delete;

  // The task registry whose tasks the schedules start (the process-wide one by default).
  explicit SchedulesT(TasksT& tasks);

  // Fills the registry from `db` ("schedules"), then imports the legacy file `legacy_path` when
  // there is one: each of its schedules whose id is not stored yet is stored (a store failure
  // is returned, and the next start goes on from there), and the file is deleted once every
  // schedule is in. Start-up only.
  // A schedule whose document cannot be read is left out and logged as an error naming the
  // document's file.
  cust_error::Status Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path);

  // Gives the schedule the next id, stores and files it; the id. IncorrectScheduleExist for a
  // name or an id in use (the id is used up all the same); a store failure is returned.
  cust_error::Result<int64_t> Add(ScheduleT s);
  // Writes the schedule over its document and into the registry; the current task and, while its
  // task runs, State stay the registry's; a failed schedule becomes idle. A field the document
  // lacks is added. IncorrectScheduleParamTaskId for an unknown id, IncorrectScheduleExist for a
  // name another schedule has.
  cust_error::Status Update(const ScheduleT& s);
  // IncorrectScheduleTaskNotFound for an unknown id, IncorrectScheduleDeleteNotStopTask while a
  // run of it is in progress (State not 0, 3 or 4).
  cust_error::Status Remove(int64_t id);
  // A copy of the schedule, or none.
  std::optional<ScheduleT> Get(int64_t id) const;
  // Copies of every schedule, in id order.
  std::vector<ScheduleT> GetAll() const;

  // The control of a schedule's runs by a client, in one hold of the mutex: when the schedule
  // has no current task, or one of another id, the task TaskId becomes its current task (when
  // there is none, nothing happens and the result is success). Then by `state`: 0 Stop of the
  // task, 1 Start of the schedule (its error is returned), 2 Pause of the task, any other
  // IncorrectTaskState. IncorrectTaskNotFound when there is no schedule `id`.
  cust_error::Status Control(int64_t id, int64_t state);

  // One pass of the job runner over every schedule at `now_ms` (Unix ms).
  void RunPass(int64_t now_ms);

  // Starts the job runner thread: a pass every `period`, the wait ended at once by StopRunner.
  void StartRunner(std::chrono::milliseconds period = std::chrono::seconds(30));
  // Stops the runner and joins it (a pass in progress completes first).
  void StopRunner();

  int64_t LastId() const;

 private:
  struct CoreT;
  struct InboxT;
  // REQUIRES: core_->mtx held (all five).
  void DrainLocked() const;
  cust_error::Status SaveLocked(const ScheduleT& s);
  // The runner's save: a failure is logged, not returned.
  void SaveOrLogLocked(const ScheduleT& s);
  cust_error::Status StartLocked(ScheduleItemT& item);
  void PublishLocked(const ScheduleT& s);

  TasksT& tasks_;
  // Immutable after construction. The inbox takes the states that the task monitors report
  // (under its own small lock, so that a monitor never waits for the registry); every operation
  // moves them into the schedules first. The state sinks hold it weakly.
  const std::shared_ptr<CoreT> core_;
  const std::shared_ptr<InboxT> inbox_;
  std::mutex runnerMtx_;  // serialises StartRunner and StopRunner
  std::jthread runner_;   // guarded by runnerMtx_
};

// The process-wide registry (over Tasks).
extern SchedulesT Schedules;

// The start time after `now_ms` on the grid start + k * interval_ms of a repeating schedule.
// REQUIRES: interval_ms > 0.
int64_t NextGridStart(int64_t start_ms, int64_t interval_ms, int64_t now_ms);

}  // namespace korvald::tasks
