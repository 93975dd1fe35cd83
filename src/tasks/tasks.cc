#include "tasks/tasks.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Velkorn/Util/valid_name.h"
#include "Velkorn/backup_run.h"
#include "Velkorn/bases.h"
#include "Velkorn/block_format.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "Velkorn/task_run.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "tasks/run_keeper.h"
#include "tasks/series_list.h"

namespace korvald::tasks {

using cust_error::Fail;
using cust_error::Status;
using zelt::structs::Doc;
using zelt::structs::Field;
using zelt::structs::FieldList;

const FieldList<TaskT>& TaskT::Fields() {
  static const FieldList<TaskT> f(
      Field("ID", "id", &TaskT::ID), Field("Name", "name", &TaskT::Name),
      Field("Comment", "comment", &TaskT::Comment), Field("NextStart", "-", &TaskT::NextStart),
      Field("LastStart", "lastStart", &TaskT::LastStart), Field("State", "state", &TaskT::State),
      Field("Typ", "typ", &TaskT::Typ), Field("Parameters", "parameters", &TaskT::Parameters));
  return f;
}

// One run in progress. The queues are shared with the run body and its monitor.
struct RunT {
  std::shared_ptr<velkorn::CommandQueue> cmd;
  RunOwnerT owner;
};

namespace {

constexpr int64_t kNoKey = event::EventSystemT::kNoKey;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string* TextParam(const Doc& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A number parameter truncated toward zero; 0 when absent or not a number.
int64_t NumberParam(const Doc& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}

// A backup or restore file must lie directly in a folder that is none of the server's own (main
// folder, catalogue, logs, web client, base folders): a client names the path. The run checks the
// expanded names again before it touches the file; a backup's name mask must be a plain name.
Status CheckFilePath(const std::string& folder, const std::string& name, bool mask) {
  if (auto file = velkorn::BackupFilePath(folder, name); !file) return Fail(file.error());
  if (mask && !util::ValidName(name)) return Fail(cust_error::IncorrectTaskBackupName);
  return {};
}

void Release(const std::string& base) {
  if (auto st = velkorn::Bases.Disconnect(base, kNoKey); !st)
    LOG_ERROR("task base " + base + " disconnect: " + st.error().Message());
}

// Connects the base and returns its open engine; on a failure after the connect the base is
// disconnected again.
cust_error::Result<std::shared_ptr<velkorn::Velkorn>> ConnectBase(const std::string& name,
                                                                  bool log_connect_error) {
  if (auto st = velkorn::Bases.Connect(name, kNoKey); !st) {
    if (log_connect_error) LOG_ERROR(st.error().Message());
    return Fail(st.error());
  }
  auto base = velkorn::Bases.Get(name);
  if (!base) {
    Release(name);
    return Fail(base.error());
  }
  auto db = (*base)->Db();
  if (!db) {
    Release(name);
    return Fail(cust_error::BaseNotOpened);
  }
  return db;
}

// The base and the file of a backup or restore run, from the task's parameters: the base named
// by "baseName" connected for the run, the file "backupName" in the folder "backupPath". On a
// failure after the connect the base is released again.
struct RunTargetT {
  std::string base;
  std::shared_ptr<velkorn::Velkorn> db;
  std::string name;
  std::string path;
};

cust_error::Result<RunTargetT> RunTarget(const Doc& p, bool log_connect_error) {
  const std::string* base = TextParam(p, "baseName");
  if (!base) return Fail(cust_error::IncorrectBaseName);
  auto db = ConnectBase(*base, log_connect_error);
  if (!db) return Fail(db.error());
  const std::string* name = TextParam(p, "backupName");
  const std::string* path = TextParam(p, "backupPath");
  if (!name || !path) {
    Release(*base);
    if (!name) return Fail(cust_error::IncorrectTaskBackupName);
    return Fail(cust_error::IncorrectTaskBackupPath);
  }
  return RunTargetT{*base, std::move(*db), *name, *path};
}

}  // namespace

TaskT TaskItemT::Record() const {
  std::lock_guard lk(mtx_);
  return rec_;
}

int64_t TaskItemT::Id() const {
  std::lock_guard lk(mtx_);
  return rec_.ID;
}

int64_t TaskItemT::State() const {
  std::lock_guard lk(mtx_);
  return rec_.State;
}

bool TaskItemT::HasCommandQueue() const {
  std::lock_guard lk(mtx_);
  return run_ != nullptr;
}

void TaskItemT::SetState(int64_t state) {
  std::lock_guard lk(mtx_);
  rec_.State = state;
}

void TaskItemT::Replace(const TaskT& rec) {
  std::lock_guard lk(mtx_);
  int64_t state = rec_.State;
  rec_ = rec;
  if (run_) rec_.State = state;
}

void TaskItemT::SendCommand(const std::shared_ptr<RunT>& run, const char* cmd) {
  // Waits while the queue is full; a run that ends closes it, which ends the wait.
  run->cmd->Send(cmd);
  commState_.store(0);
}

Status TaskItemT::Start(RunOwnerT owner) {
  const bool client = owner.schedule < 0;
  int64_t typ = 0;
  {
    std::unique_lock lk(mtx_);
    if (run_) {
      // One run at a time: a second one would write the same file.
      const bool own = client || run_->owner.schedule == owner.schedule;
      if (own && rec_.State == TaskRunning) return {};
      int32_t clear = 0;
      if (own && rec_.State == TaskPaused && commState_.compare_exchange_strong(clear, 1)) {
        // Resumed runs count as running again, so that they can be paused and stopped.
        rec_.State = TaskRunning;
        auto run = run_;
        lk.unlock();
        SendCommand(run, velkorn::kCmdStart);
        return {};
      }
      return Fail(cust_error::IncorrectTaskState);
    }
    // A start in progress: its run is not made yet, and it is no schedule's.
    if (rec_.State == TaskRunning) {
      if (client) return {};
      return Fail(cust_error::IncorrectTaskState);
    }
    rec_.State = TaskRunning;
    typ = rec_.Typ;
  }
  Status st = typ == Backup    ? StartBackup(std::move(owner))
              : typ == Restore ? StartRestoreBackup(std::move(owner))
                               : Status(Fail(cust_error::IncorrectTaskType));
  if (!st) {
    SetState(TaskFailed);
    // A schedule's run that cannot start is seen nowhere else; a client hears it in its answer.
    const TaskT rec = Record();
    const std::string line = "task " + std::to_string(rec.ID) + " \"" +
                             logger::Printable(rec.Name) + "\" not started" +
                             (client ? "" : " by its schedule") + ": " + st.error().Message();
    if (client) {
      LOG_WARNING(line);
    } else {
      LOG_ERROR(line);
    }
  }
  return st;
}

void TaskItemT::Pause() {
  std::unique_lock lk(mtx_);
  int32_t clear = 0;
  if (!run_ || rec_.State != TaskRunning || !commState_.compare_exchange_strong(clear, 1)) return;
  rec_.State = TaskPaused;
  auto run = run_;
  lk.unlock();
  SendCommand(run, velkorn::kCmdPause);
}

void TaskItemT::Stop() {
  std::unique_lock lk(mtx_);
  int32_t clear = 0;
  if (!run_ || rec_.State == TaskIdle || !commState_.compare_exchange_strong(clear, 1)) return;
  rec_.State = TaskIdle;
  auto run = run_;
  lk.unlock();
  SendCommand(run, velkorn::kCmdStop);
}

void TaskItemT::BeginRun(const std::shared_ptr<RunT>& run) {
  std::lock_guard lk(mtx_);
  run_ = run;
  commState_.store(0);
}

void TaskItemT::EndRun(const std::shared_ptr<RunT>& run, int64_t state,
                       std::optional<int64_t> lastTime) {
  {
    std::lock_guard lk(mtx_);
    if (lastTime) rec_.Parameters["lastTime"] = *lastTime;
    if (run_ == run) {
      rec_.State = state;
      run_.reset();
      commState_.store(0);
    }
  }
  if (run->owner.sink) run->owner.sink(state);
}

namespace {

bool FinalState(int s) {
  return s == velkorn::RunStopped || s == velkorn::RunFailed || s == velkorn::RunFinished;
}

}  // namespace

Status TaskItemT::StartBackup(RunOwnerT owner) {
  TaskT rec = Record();
  const Doc& p = rec.Parameters;
  auto target = RunTarget(p, false);
  if (!target) return Fail(target.error());
  const std::string base = target->base;
  auto fail = [&](cust_error::Error e) -> Status {
    Release(base);
    return Fail(std::move(e));
  };
  const std::string* seriesText = TextParam(p, "series");
  if (!seriesText) return fail(cust_error::IncorrectSeriesList);
  if (auto st = CheckFilePath(target->path, target->name, true); !st) return fail(st.error());
  auto series = BuildSeriesList(*seriesText, target->db->SeriesAll());
  if (!series) return fail(series.error());

  int64_t end = 0;
  bool any = false;
  for (const auto& s : *series) {
    auto snap = target->db->SeriesExtent(s.Id);
    if (!snap || snap->Max == velkorn::kEmptyMax) continue;
    end = any ? std::max(end, snap->Max) : snap->Max;
    any = true;
  }
  int64_t start = 0;
  switch (NumberParam(p, "rangeType")) {
    case BackupNextRange:
      start = NumberParam(p, "lastTime");
      break;
    case BackupRanged:
      start = NumberParam(p, "startTime");
      if (p.contains("endTime")) end = NumberParam(p, "endTime");
      break;
    default:
      break;
  }

  int64_t id = 0;
  int64_t lastStart = NowMs();
  {
    std::lock_guard lk(mtx_);
    rec_.LastStart = lastStart;
    id = rec_.ID;
  }
  event::OutPacketT pkt;
  pkt.Command = "updateTask";
  nlohmann::ordered_json inst = nlohmann::ordered_json::object();
  inst["id"] = id;
  inst["last_start"] = lastStart;
  pkt.Param["TaskInst"] = std::move(inst);
  event::Event().Publish(event::EventT{event::UpdateTask, nlohmann::ordered_json(pkt)}, kNoKey);

  auto sig = std::make_shared<velkorn::QueueSignal>();
  auto state = std::make_shared<velkorn::StateQueue>(velkorn::kBackupStateQueueSize, sig);
  auto times = std::make_shared<velkorn::TimeQueue>(0, sig);
  auto run = std::make_shared<RunT>();
  run->cmd = std::make_shared<velkorn::CommandQueue>(velkorn::kCommandQueueSize);
  run->owner = std::move(owner);
  BeginRun(run);
  Runs().Launch([self = shared_from_this(), engine = target->db, base, id, folder = target->path,
                 file = target->name, start, end, list = std::move(*series), run, state,
                 times](std::stop_token stop) mutable {
    std::jthread worker([&](std::stop_token rs) {
      engine->Backup(id, folder, file, start, end, std::move(list), run->cmd, state, times, rs);
    });
    int64_t last = 0;
    std::optional<int> final;
    while (!final) {
      auto v = velkorn::ReceiveEither(*state, *times, stop);
      if (v.index() == 0) break;
      if (v.index() == 2) {
        last = std::get<2>(v);
        continue;
      }
      // A run posts exactly one state, its final one.
      if (FinalState(std::get<1>(v))) final = std::get<1>(v);
    }
    if (!final) worker.request_stop();
    worker.join();
    if (!final) final = state->TryReceive().value_or(velkorn::RunStopped);
    state->Close();
    times->Close();
    Release(base);
    run->cmd->Close();
    self->EndRun(run, *final, last);
  });
  return {};
}

Status TaskItemT::StartRestoreBackup(RunOwnerT owner) {
  TaskT rec = Record();
  const Doc& p = rec.Parameters;
  auto target = RunTarget(p, true);
  if (!target) return Fail(target.error());
  const std::string base = target->base;
  auto fail = [&](cust_error::Error e) -> Status {
    Release(base);
    return Fail(std::move(e));
  };
  if (auto st = CheckFilePath(target->path, target->name, false); !st) return fail(st.error());

  auto state = std::make_shared<velkorn::StateQueue>(0);
  auto run = std::make_shared<RunT>();
  run->cmd = std::make_shared<velkorn::CommandQueue>(velkorn::kCommandQueueSize);
  run->owner = std::move(owner);
  BeginRun(run);
  Runs().Launch([self = shared_from_this(), engine = target->db, base, id = rec.ID,
                 folder = target->path, file = target->name, run, state](std::stop_token stop) {
    std::jthread worker(
        [&](std::stop_token rs) { engine->Restore(id, folder, file, run->cmd, state, rs); });
    std::optional<int> final;
    while (!final) {
      auto s = state->Receive(stop);
      if (!s) break;
      if (FinalState(*s)) final = *s;
    }
    if (!final) worker.request_stop();
    worker.join();
    if (!final) final = state->TryReceive().value_or(velkorn::RunStopped);
    state->Close();
    run->cmd->Close();
    Release(base);
    self->EndRun(run, *final, std::nullopt);
  });
  return {};
}

}  // namespace korvald::tasks
