/*
 * Keeps the process-wide task registry in step with the catalogue collection. `Load` rebuilds the
 * map from the store and then imports the legacy file task by task. `Add`, `Update` and `Remove`
 * hold the registry mutex, call the store first, and change the map only once that call succeeds,
 * so a failing store leaves the map as it was. `Start` and `RemoveLeftBackupParts` work from a
 * looked-up pointer or from copies, so no task code runs under the registry mutex.
 */
#include <filesystem>
#include <set>
#include <system_error>

#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/backup_parts.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "project/project.h"
#include "tasks/legacy_tasks.h"
#include "tasks/tasks.h"

namespace korvald::tasks {

TasksT Tasks;

namespace {

using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

constexpr const char* kCollection = "tasks";

// No run survives the process: a task stored while its run went on is as after a Stop.
void StoppedAtLoad(TaskT& t) {
  // Failed, finished and idle states are kept as stored.
  if (t.State == TaskRunning || t.State == TaskPaused) t.State = TaskIdle;
}

}  // namespace

Status TasksT::Load(std::shared_ptr<zelt::PlenvarT> db, const std::string& legacy_path) {
  std::lock_guard lk(mtx_);
  db_ = std::move(db);
  // `db_` is assigned even when null, so every later `Add`, `Update` or `Remove` fails the same
  // way.
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  // Clearing first lets a second `Load` start from the store alone, not on top of earlier entries.
  task_.clear();
  lastId_ = 0;
  auto loaded = zelt::LoadAll<TaskT>(*db_, kCollection);
  if (!loaded) return Fail(loaded.error());
  std::set<int64_t> damaged_ids;
  // A task whose document cannot be read is left out; its document stays as it is, and its id
  // (the document's key) is not given to a new task.
  for (const auto& d : loaded->damaged) {
    LOG_ERROR(d.Err.Message() + " (task left out)");
    if (auto id = zelt::NumericKey(d.Id)) {
      // An unreadable document keyed "7" still raises `lastId_` to at least 8, so `Add` never
      // reuses its key.
      lastId_ = std::max(lastId_, *id + 1);
      damaged_ids.insert(*id);
    }
  }
  for (auto& [key, t] : loaded->items) {
    StoppedAtLoad(t);
    lastId_ = std::max(lastId_, t.ID + 1);
    int64_t id = t.ID;
    // The map is keyed by the record's ID field, not by the document key.
    task_[id] = std::make_shared<TaskItemT>(std::move(t));
  }
  std::error_code ec;
  // A failed existence check counts as no file; the import is skipped and `Load` succeeds.
  if (!std::filesystem::exists(legacy_path, ec)) return {};
  auto legacy = legacy::ReadTasks(legacy_path);
  if (!legacy) return Fail(legacy.error());
  // Task by task: those an import cut short has stored already (readable or not) are skipped,
  // and the file goes only once every task is in.
  for (TaskT& t : *legacy) {
    // This check lets a `Load` rerun after a failed insert go on from the first task not yet
    // stored.
    if (task_.count(t.ID) || damaged_ids.count(t.ID)) continue;
    StoppedAtLoad(t);
    if (auto st = db_->NewInsert().To(kCollection).Insert(t); !st) return st;
    lastId_ = std::max(lastId_, t.ID + 1);
    int64_t id = t.ID;
    task_[id] = std::make_shared<TaskItemT>(std::move(t));
  }
  // `remove` returns false with no error code when the file is already gone; the fixed text covers
  // that case.
  if (!std::filesystem::remove(legacy_path, ec) || ec)
    LOG_ERROR("remove " + legacy_path + ": " + (ec ? ec.message() : "no such file or directory"));
  return {};
}

Result<int64_t> TasksT::Add(TaskT task) {
  std::lock_guard lk(mtx_);
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  // The counter moves before any check, so a failure below still uses this id up.
  task.ID = lastId_++;
  if (task_.count(task.ID)) return Fail(cust_error::IncorrectTaskExist);
  if (auto st = db_->NewInsert().To(kCollection).Insert(task); !st) return Fail(st.error());
  int64_t id = task.ID;
  task_[id] = std::make_shared<TaskItemT>(std::move(task));
  return id;
}

Status TasksT::Update(const TaskT& task) {
  std::lock_guard lk(mtx_);
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  auto it = task_.find(task.ID);
  if (it == task_.end()) return Fail(cust_error::IncorrectParamTaskId);
  // The document is written before the live task, so a failed store leaves the live task
  // unchanged.
  auto st = db_->NewUpdate()
                .To(kCollection)
                .PKs({std::to_string(task.ID)})
                .FieldSet(zelt::structs::Map(task))
                .Strict(false)
                .Update();
  if (!st) return st;
  // While a run is in progress, `Replace` keeps the run's state over the one in `task`.
  it->second->Replace(task);
  return {};
}

Status TasksT::Remove(int64_t id) {
  std::lock_guard lk(mtx_);
  if (!db_) return Fail(zelt::cust_error::IncorrectBaseNotOpened.ToError());
  auto it = task_.find(id);
  if (it == task_.end()) return Fail(cust_error::IncorrectTaskNotFound);
  int64_t state = it->second->State();
  if (state != TaskIdle && state != TaskFailed && state != TaskFinished)
    return Fail(cust_error::IncorrectDeleteNotStopTask);
  auto removed = db_->NewRemove().From(kCollection).PKs({std::to_string(id)}).Remove();
  if (!removed) return Fail(removed.error());
  // Only the registry's reference is dropped here.
  task_.erase(it);
  return {};
}

TaskPtr TasksT::Get(int64_t id) const {
  std::lock_guard lk(mtx_);
  auto it = task_.find(id);
  return it == task_.end() ? nullptr : it->second;
}

std::vector<TaskT> TasksT::GetAll() const {
  std::lock_guard lk(mtx_);
  std::vector<TaskT> out;
  out.reserve(task_.size());
  for (const auto& [id, item] : task_) out.push_back(item->Record());
  return out;
}

Status TasksT::Start(int64_t id) {
  // `Get` releases the registry mutex before returning, so the task's `Start`, with its base
  // connect, runs without it. The held pointer keeps the task alive even if it is removed
  // meanwhile.
  TaskPtr t = Get(id);
  if (!t) return Fail(cust_error::IncorrectTaskNotLoaded);
  return t->Start();
}

int64_t TasksT::LastId() const {
  std::lock_guard lk(mtx_);
  return lastId_;
}

Status LoadTasks() {
  return Tasks.Load(project::Prj.DB, config::MainPath + std::string(legacy::kTasksFile));
}

void RemoveLeftBackupParts() {
  for (const TaskT& t : Tasks.GetAll()) {
    // Restore tasks, and tasks whose parameters are not an object, are skipped.
    if (t.Typ != Backup || !t.Parameters.is_object()) continue;
    // A missing or non-text parameter reads as empty.
    auto text = [&t](const char* key) -> std::string {
      auto it = t.Parameters.find(key);
      return it != t.Parameters.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string base = text("baseName"), folder = text("backupPath"),
                      name = text("backupName");
    if (folder.empty() || name.empty()) continue;  // such a task never starts a run
    for (const std::string& part : velkorn::LeftBackupParts(folder, name, base, t.ID)) {
      std::error_code ec;
      // A part that is already gone makes `remove` return false with no error code, so nothing is
      // logged for it.
      if (std::filesystem::remove(part, ec)) {
        LOG_INFO("backup task " + std::to_string(t.ID) + ": removed " + part +
                 ", left by a run that did not end");
      } else if (ec) {
        LOG_ERROR("backup task " + std::to_string(t.ID) + ": remove " + part + ": " + ec.message());
      }
    }
  }
}

}  // namespace korvald::tasks
