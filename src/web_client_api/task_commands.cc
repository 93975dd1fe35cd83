// The task commands: list, read, add, change, remove, and start / pause / stop of backup and
// restore tasks in the registry tasks::Tasks.
//
// A failure is refused with an empty "p" and the code of a catalogue error, else the default code
// -1; "stateTask" answers an empty "p" on success. The dispatcher checks the permissions and
// publishes the events of the changing commands. Parameters are shown with the default keys
// merged into a copy; a live task's parameters are never changed here except through the
// registry's Update.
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

HandlerResult getTaskList(const InPacketT&, SessionT&) {
  json list = json::array();
  for (const tasks::TaskT& t : tasks::Tasks.GetAll()) list.push_back(ShownTask(t));
  return json{{"TaskList", std::move(list)}};
}

HandlerResult getTask(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return Refuse(cust_error::IncorrectTaskNotFound);
  return json{{"TaskInst", ShownTask(task->Record())}};
}

HandlerResult addTask(const InPacketT& in, SessionT&) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket);
  auto name = TextOf(p, "taskName");
  if (!name) return Refuse(cust_error::IncorrectParamTaskName);
  auto typ = IntOf(p, "typ").Or(tasks::Backup);
  if (!typ || (*typ != tasks::Backup && *typ != tasks::Restore)) {
    return Refuse(cust_error::IncorrectTaskType);
  }
  const json* params = ObjectOf(p, "parameters");
  if (params == nullptr) return Refuse(cust_error::IncorrectTaskParameters);

  tasks::TaskT task;
  task.Name = *name;
  task.Comment = TextOf(p, "comment").value_or("");
  task.State = tasks::TaskIdle;
  task.Typ = *typ;
  task.Parameters = WithDefaultParams(*params);
  if (auto st = ValidParam(*typ, task.Parameters); !st) return Refuse(st.error());
  auto added = tasks::Tasks.Add(std::move(task));
  if (!added) return Refuse(added.error());
  tasks::TaskPtr stored = tasks::Tasks.Get(*added);
  if (!stored) return Refuse(cust_error::IncorrectTaskNotFound);
  return json{{"TaskInst", TaskJson(stored->Record())}};
}

HandlerResult updateTask(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return Refuse(cust_error::IncorrectTaskNotFound);
  const json* inst = ObjectOf(in.Param, "TaskInst");
  if (inst == nullptr) return Refuse(cust_error::IncorrectTaskInst);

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
        return Refuse(cust_error::IncorrectTaskParameters);
      }
      rec.Parameters[k] = v;
    }
    if (auto st = ValidParam(rec.Typ, rec.Parameters); !st) return Refuse(st.error());
  }
  if (auto st = tasks::Tasks.Update(rec); !st) return Refuse(st.error());
  return json{{"TaskInst", TaskJson(rec)}};
}

HandlerResult removeTask(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  if (auto st = tasks::Tasks.Remove(*id); !st) return Refuse(st.error());
  return in.Param;
}

HandlerResult stateTask(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  auto state = IntOf(in.Param, "state").Get();
  if (!state) return Refuse(cust_error::IncorrectTaskState);
  tasks::TaskPtr task = tasks::Tasks.Get(*id);
  if (!task) return Refuse(cust_error::IncorrectTaskNotFound);
  switch (*state) {
    case tasks::TaskIdle:
      task->Stop();
      return json::object();
    case tasks::TaskRunning:
      if (auto st = tasks::Tasks.Start(*id); !st) return Refuse(st.error());
      return json::object();
    case tasks::TaskPaused:
      task->Pause();
      return json::object();
    default:
      return Refuse(cust_error::IncorrectTaskState);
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
