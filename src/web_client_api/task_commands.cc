// The task commands: list, read, add, change, remove, and start / pause / stop of backup and
// restore tasks in the registry tasks::Tasks.
//
// Each handler first sets the reply's "p" to an empty object; a failure sets code and desc
// from a catalogue error, or through FillError with the default code -1. The dispatcher checks
// the permissions and publishes the events of the changing commands. Parameters are shown with
// the default keys merged into a copy; a live task's parameters are never changed here except
// through the registry's Update.
#include "web_client_api/task_commands.h"

#include <string>

#include "cust_error/catalogue.h"
#include "tasks/tasks.h"
#include "web_client_api/commands.h"
#include "web_client_api/json_int.h"
#include "web_client_api/task_params.h"
#include "web_client_api/task_request.h"
#include "web_client_api/web_api_types/task_json.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;

json ShownTask(tasks::TaskT task) {
  task.Parameters = WithDefaultParams(std::move(task.Parameters));
  return TaskJson(task);
}

bool getTaskList(const InPacketT&, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  json list = json::array();
  for (const tasks::TaskT& t : tasks::Tasks.GetAll()) list.push_back(ShownTask(t));
  out.Param["TaskList"] = std::move(list);
  return true;
}

bool getTask(const InPacketT& in, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  auto id = RequestId(in.Param, out);
  if (!id) return false;
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return TaskRefuse(out, cust_error::IncorrectTaskNotFound);
  out.Param["TaskInst"] = ShownTask(task->Record());
  return true;
}

bool addTask(const InPacketT& in, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  const json& p = in.Param;
  if (!p.is_object()) return TaskRefuse(out, cust_error::BadPacket);
  auto name = TextOf(p, "taskName");
  if (!name) return TaskRefuse(out, cust_error::IncorrectParamTaskName);
  auto typ = IntOf(p, "typ").Or(tasks::Backup);
  if (!typ || (*typ != tasks::Backup && *typ != tasks::Restore)) {
    return TaskRefuse(out, cust_error::IncorrectTaskType);
  }
  const json* params = ObjectOf(p, "parameters");
  if (params == nullptr) return TaskRefuse(out, cust_error::IncorrectTaskParameters);

  tasks::TaskT task;
  task.Name = *name;
  task.Comment = TextOf(p, "comment").value_or("");
  task.State = tasks::TaskIdle;
  task.Typ = *typ;
  task.Parameters = WithDefaultParams(*params);
  if (auto st = ValidParam(*typ, task.Parameters); !st) return TaskRefuse(out, st.error());
  auto added = tasks::Tasks.Add(std::move(task));
  if (!added) return TaskRefuse(out, added.error());
  tasks::TaskPtr stored = tasks::Tasks.Get(*added);
  if (!stored) return TaskRefuse(out, cust_error::IncorrectTaskNotFound);
  out.Param["TaskInst"] = TaskJson(stored->Record());
  return true;
}

bool updateTask(const InPacketT& in, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  auto id = RequestId(in.Param, out);
  if (!id) return false;
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return TaskRefuse(out, cust_error::IncorrectTaskNotFound);
  const json* inst = ObjectOf(in.Param, "TaskInst");
  if (inst == nullptr) return TaskRefuse(out, cust_error::IncorrectTaskInst);

  // A copy of the stored fields: the live task stays as it is until the update is stored.
  tasks::TaskT rec = task->Record();
  if (auto name = TextOf(*inst, "name")) rec.Name = *name;
  if (auto comment = TextOf(*inst, "comment")) rec.Comment = *comment;
  if (const json* params = ObjectOf(*inst, "parameters")) {
    if (!rec.Parameters.is_object()) rec.Parameters = json::object();
    // The task's own keys and every key a task declares (a task from the legacy file lacks
    // some of them).
    for (const auto& [k, v] : params->items()) {
      if (!rec.Parameters.contains(k) && !DeclaredParam(k)) {
        return TaskRefuse(out, cust_error::IncorrectTaskParameters);
      }
      rec.Parameters[k] = v;
    }
    if (auto st = ValidParam(rec.Typ, rec.Parameters); !st) return TaskRefuse(out, st.error());
  }
  if (auto st = tasks::Tasks.Update(rec); !st) return TaskRefuse(out, st.error());
  out.Param["TaskInst"] = TaskJson(rec);
  return true;
}

bool removeTask(const InPacketT& in, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  auto id = RequestId(in.Param, out);
  if (!id) return false;
  if (auto st = tasks::Tasks.Remove(*id); !st) return TaskRefuse(out, st.error());
  out.Param = in.Param;
  return true;
}

bool stateTask(const InPacketT& in, OutPacketT& out, SessionT&) {
  out.Param = json::object();
  auto id = RequestId(in.Param, out);
  if (!id) return false;
  auto state = IntOf(in.Param, "state").Get();
  if (!state) return TaskRefuse(out, cust_error::IncorrectTaskState);
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return TaskRefuse(out, cust_error::IncorrectTaskNotFound);
  switch (*state) {
    case tasks::TaskIdle:
      task->Stop();
      return true;
    case tasks::TaskRunning:
      if (auto st = tasks::Tasks.Start(*id); !st) return TaskRefuse(out, st.error());
      return true;
    case tasks::TaskPaused:
      task->Pause();
      return true;
    default:
      return TaskRefuse(out, cust_error::IncorrectTaskState);
  }
}

}  // namespace

void RegisterTaskCommands(HandlerMap& handlers) {
  handlers["getTaskList"] = getTaskList;
  handlers["getTask"] = getTask;
  handlers["addTask"] = addTask;
  handlers["updateTask"] = updateTask;
  handlers["removeTask"] = removeTask;
  handlers["stateTask"] = stateTask;
  RegisterScheduleCommands(handlers);
}

}  // namespace korvald::web_client_api
