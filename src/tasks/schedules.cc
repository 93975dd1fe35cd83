#include "tasks/schedules.h"

#include <condition_variable>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "project/project.h"
#include "tasks/legacy_tasks.h"

namespace korvald::tasks {

SchedulesT Schedules;

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using zelt::structs::Field;
using zelt::structs::FieldList;

const FieldList<ScheduleT>& ScheduleT::Fields() {
  static const FieldList<ScheduleT> f(
      Field("Offset", "-", &ScheduleT::Offset), Field("Id", "id", &ScheduleT::Id),
      Field("Name", "name", &ScheduleT::Name), Field("Comment", "comment", &ScheduleT::Comment),
      Field("TaskId", "taskId", &ScheduleT::TaskId),
      Field("Enabled", "enabled", &ScheduleT::Enabled),
      Field("JobType", "jobType", &ScheduleT::JobType),
      Field("StartTime", "startTime", &ScheduleT::StartTime),
      Field("Interval", "interval", &ScheduleT::Interval),
      Field("RetryCount", "retryCount", &ScheduleT::RetryCount),
      Field("State", "state", &ScheduleT::State),
      Field("LastTime", "lastTime", &ScheduleT::LastTime),
      Field("LastDuration", "lastDuration", &ScheduleT::LastDuration));
  return f;
}

struct SchedulesT::CoreT {
  std::mutex mtx;
  // Guarded by mtx.
  std::shared_ptr<zelt::PlenvarT> db;
  int64_t lastId = 0;
  std::map<int64_t, ScheduleItemT> schedule;
};

struct SchedulesT::InboxT {
  std::mutex mtx;
  std::vector<std::pair<int64_t, int64_t>> states;  // (schedule id, state); guarded by mtx
};

namespace {

constexpr const char* kCollection = "schedules";

// No run survives the process: a schedule stored while its run went on is idle again, so that
// it runs at its next due pass.
void StoppedAtLoad(ScheduleT& s) {
  if (s.State == TaskRunning || s.State == TaskPaused) s.State = TaskIdle;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t NextGridStart(int64_t start_ms, int64_t interval_ms, int64_t now_ms) {
  return start_ms + interval_ms * (((now_ms - start_ms) / interval_ms) + 1);
}

SchedulesT::SchedulesT() : SchedulesT(Tasks) {}

SchedulesT::SchedulesT(TasksT& tasks)
    : tasks_(tasks), core_(std::make_shared<CoreT>()), inbox_(std::make_shared<InboxT>()) {}

SchedulesT::~SchedulesT() { StopRunner(); }

void SchedulesT::DrainLocked() const {
  std::vector<std::pair<int64_t, int64_t>> states;
  {
    std::lock_guard lk(inbox_->mtx);
    states.swap(inbox_->states);
  }
  for (auto [id, state] : states) {
    auto it = core_->schedule.find(id);
    if (it != core_->schedule.end()) it->second.Rec.State = state;
  }
}

Status SchedulesT::Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path) {
  std::lock_guard lk(core_->mtx);
  core_->db = std::move(db);
  if (!core_->db) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  core_->schedule.clear();
  core_->lastId = 0;
  auto loaded = zelt::LoadAll<ScheduleT>(*core_->db, kCollection);
  if (!loaded) return Fail(loaded.error());
  std::set<int64_t> damaged_ids;
  // A schedule whose document cannot be read is left out; its document stays as it is, and its
  // id (the document's key) is not given to a new schedule.
  for (const auto& d : loaded->damaged) {
    LOG_ERROR(d.Err.Message() + " (schedule left out)");
    if (auto id = zelt::NumericKey(d.Id)) {
      core_->lastId = std::max(core_->lastId, *id + 1);
      damaged_ids.insert(*id);
    }
  }
  for (auto& [key, s] : loaded->items) {
    StoppedAtLoad(s);
    core_->lastId = std::max(core_->lastId, s.Id + 1);
    int64_t id = s.Id;
    core_->schedule[id].Rec = std::move(s);
  }
  std::error_code ec;
  if (!std::filesystem::exists(legacy_path, ec)) return {};
  auto legacy = legacy::ReadSchedules(legacy_path);
  if (!legacy) return Fail(legacy.error());
  // Schedule by schedule: those an import cut short has stored already (readable or not) are
  // skipped, and the file goes only once every schedule is in.
  for (ScheduleT& s : *legacy) {
    if (core_->schedule.count(s.Id) || damaged_ids.count(s.Id)) continue;
    if (auto st = core_->db->NewInsert().To(kCollection).Insert(s); !st) return st;
    core_->lastId = std::max(core_->lastId, s.Id + 1);
    int64_t id = s.Id;
    core_->schedule[id].Rec = std::move(s);
  }
  if (!std::filesystem::remove(legacy_path, ec) || ec)
    LOG_ERROR("remove " + legacy_path + ": " + (ec ? ec.message() : "no such file or directory"));
  return {};
}

Result<int64_t> SchedulesT::Add(ScheduleT s) {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  if (!core_->db) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  s.Id = core_->lastId++;
  for (const auto& [id, item] : core_->schedule) {
    if (id == s.Id || item.Rec.Name == s.Name) return Fail(cust_error::IncorrectScheduleExist);
  }
  if (auto st = core_->db->NewInsert().To(kCollection).Insert(s); !st) return Fail(st.error());
  int64_t id = s.Id;
  core_->schedule[id].Rec = std::move(s);
  return id;
}

Status SchedulesT::Update(const ScheduleT& s) {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  auto it = core_->schedule.find(s.Id);
  if (it == core_->schedule.end()) return Fail(cust_error::IncorrectScheduleParamTaskId);
  for (const auto& [id, item] : core_->schedule) {
    if (id != s.Id && item.Rec.Name == s.Name) return Fail(cust_error::IncorrectScheduleExist);
  }
  // The state belongs to the runs: a copy a client took earlier may be out of date. A failed
  // schedule is ready again once a client has changed it.
  ScheduleT next = s;
  next.State = it->second.Rec.State == TaskFailed ? TaskIdle : it->second.Rec.State;
  if (auto st = SaveLocked(next); !st) return st;
  it->second.Rec = std::move(next);
  return {};
}

Status SchedulesT::Remove(int64_t id) {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  if (!core_->db) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  auto it = core_->schedule.find(id);
  if (it == core_->schedule.end()) return Fail(cust_error::IncorrectScheduleTaskNotFound);
  // Only while a run of it is in progress does a schedule stay.
  const int64_t state = it->second.Rec.State;
  if (state != TaskIdle && state != TaskFailed && state != TaskFinished) {
    return Fail(cust_error::IncorrectScheduleDeleteNotStopTask);
  }
  auto removed = core_->db->NewRemove().From(kCollection).PKs({std::to_string(id)}).Remove();
  if (!removed) return Fail(removed.error());
  core_->schedule.erase(it);
  return {};
}

std::optional<ScheduleT> SchedulesT::Get(int64_t id) const {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  auto it = core_->schedule.find(id);
  if (it == core_->schedule.end()) return std::nullopt;
  return it->second.Rec;
}

std::vector<ScheduleT> SchedulesT::GetAll() const {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  std::vector<ScheduleT> out;
  out.reserve(core_->schedule.size());
  for (const auto& [id, item] : core_->schedule) out.push_back(item.Rec);
  return out;
}

int64_t SchedulesT::LastId() const {
  std::lock_guard lk(core_->mtx);
  return core_->lastId;
}

Status SchedulesT::SaveLocked(const ScheduleT& s) {
  if (!core_->db) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  return core_->db->NewUpdate()
      .To(kCollection)
      .PKs({std::to_string(s.Id)})
      .FieldSet(zelt::structs::Map(s))
      .Strict(false)
      .Update();
}

// The runner has no client to tell: the pass goes on with the record in memory, and the next
// save of the schedule (a later pass or a client's change) writes the whole record again.
void SchedulesT::SaveOrLogLocked(const ScheduleT& s) {
  if (auto st = SaveLocked(s); !st) {
    LOG_ERROR("save schedule " + std::to_string(s.Id) + ": " + st.error().Message());
  }
}

void SchedulesT::PublishLocked(const ScheduleT& s) {
  event::OutPacketT pkt;
  pkt.Command = "updateSchedule";
  pkt.Param["ScheduleInst"] = zelt::structs::RecordForm(s, zelt::structs::Form::kJson);
  event::Event().Publish(event::EventT{event::UpdateSchedule, nlohmann::ordered_json(pkt)},
                         event::EventSystemT::kNoKey);
}

Status SchedulesT::StartLocked(ScheduleItemT& item) {
  if (!item.Task) return Fail(cust_error::IncorrectScheduleTaskNotFound);
  RunOwnerT owner;
  owner.schedule = item.Rec.Id;
  owner.sink = [inbox = std::weak_ptr<InboxT>(inbox_), id = item.Rec.Id](int64_t state) {
    auto in = inbox.lock();
    if (!in) return;
    std::lock_guard lk(in->mtx);
    in->states.emplace_back(id, state);
  };
  if (auto st = item.Task->Start(std::move(owner)); !st) return st;
  item.Rec.State = TaskRunning;
  return {};
}

Status SchedulesT::Control(int64_t id, int64_t state) {
  TaskPtr task;
  {
    std::lock_guard lk(core_->mtx);
    DrainLocked();
    auto it = core_->schedule.find(id);
    if (it == core_->schedule.end()) return Fail(cust_error::IncorrectTaskNotFound);
    ScheduleItemT& item = it->second;
    if (!item.Task || item.Task->Id() != item.Rec.TaskId) item.Task = tasks_.Get(item.Rec.TaskId);
    if (!item.Task) return {};
    switch (state) {
      case 0:
      case 2:
        task = item.Task;
        break;
      case 1:
        return StartLocked(item);
      default:
        return Fail(cust_error::IncorrectTaskState);
    }
  }
  // Sent without the registry's mutex: the send waits while the run's command queue is full.
  if (state == 0) {
    task->Stop();
  } else {
    task->Pause();
  }
  return {};
}

void SchedulesT::RunPass(int64_t now_ms) {
  std::lock_guard lk(core_->mtx);
  DrainLocked();
  for (auto& [id, item] : core_->schedule) {
    ScheduleT& s = item.Rec;
    if (now_ms < s.StartTime) continue;
    if (s.State == TaskFinished) {
      // A once schedule needs no interval; a repeating one steps on its interval's grid.
      int64_t step = 0;
      if (s.JobType == ScheduleRepeat) {
        auto interval = util::ParseDuration(s.Interval);
        if (!interval) continue;
        step = std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count();
      }
      s.LastDuration = util::ShortDur(std::chrono::milliseconds(now_ms - s.LastTime));
      if (s.JobType == ScheduleOnce) {
        s.Enabled = false;
      } else if (s.JobType == ScheduleRepeat) {
        // An interval below one millisecond (stored before such intervals were refused) gives no
        // grid: such a schedule runs once.
        if (step > 0) {
          s.StartTime = NextGridStart(s.StartTime, step, now_ms);
        } else {
          s.Enabled = false;
        }
      }
      s.State = 0;
      item.Task.reset();
      PublishLocked(s);
      SaveOrLogLocked(s);
    } else if (s.State == 0 && s.Enabled) {
      TaskPtr task = tasks_.Get(s.TaskId);
      if (!task) continue;
      // A run of the task still in progress (started by a client or another schedule) is left
      // to finish: a second run beside it would write the same backup file.
      if (task->HasCommandQueue()) continue;
      item.Task = task;
      s.LastTime = now_ms;
      if (auto st = StartLocked(item); !st) {
        event::OutPacketT pkt;
        pkt.Command = "updateSchedule";
        pkt.Code = -1;
        pkt.Description = st.error().Message();
        event::Event().Publish(event::EventT{event::UpdateSchedule, nlohmann::ordered_json(pkt)},
                               event::EventSystemT::kNoKey);
        continue;
      }
      PublishLocked(s);
      SaveOrLogLocked(s);
    }
  }
}

void SchedulesT::StartRunner(std::chrono::milliseconds period) {
  std::lock_guard lk(runnerMtx_);
  if (runner_.joinable()) return;
  runner_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      RunPass(NowMs());
      std::unique_lock wl(m);
      cv.wait_for(wl, stop, period, [] { return false; });
    }
  });
}

void SchedulesT::StopRunner() {
  std::lock_guard lk(runnerMtx_);
  if (!runner_.joinable()) return;
  runner_.request_stop();
  runner_.join();
  runner_ = std::jthread();
}

Status LoadSchedules() {
  return Schedules.Load(project::Prj.DB, config::MainPath + std::string(legacy::kSchedulesFile));
}

void StartJobRunner() { Schedules.StartRunner(); }

void StopJobRunner() { Schedules.StopRunner(); }

}  // namespace korvald::tasks
