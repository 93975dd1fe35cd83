// The schedule commands: list, read, add, change, remove, and start / pause / stop of the
// schedules in tasks::Schedules, with the same reply rules as the task commands
// (task_commands.cc). A change is checked whole before the registry is touched, so a refused
// request leaves the schedule and its document as they were.
//
// Intervals: a repeating schedule needs a duration text of at least one millisecond (its grid
// step); a once schedule needs none (absent or empty), but a text it is given must be a duration.
#include <chrono>
#include <string>

#include "Velkorn/Util/duration.h"
#include "cust_error/catalogue.h"
#include "tasks/schedules.h"
#include "tasks/tasks.h"
#include "web_client_api/json_int.h"
#include "web_client_api/task_commands.h"
#include "web_client_api/task_request.h"
#include "web_client_api/web_api_types/task_json.h"

namespace korvald::web_client_api {

namespace {

using cust_error::Error;
using json = nlohmann::ordered_json;

bool ValidJobType(int64_t t) { return t == tasks::ScheduleOnce || t == tasks::ScheduleRepeat; }
bool ValidInterval(int64_t jobType, const std::string& text) {
  if (jobType != tasks::ScheduleRepeat && text.empty()) return true;
  auto d = util::ParseDuration(text);
  return d && (jobType != tasks::ScheduleRepeat || *d >= std::chrono::milliseconds(1));
}
bool TaskExists(int64_t id) { return tasks::Tasks.Get(id) != nullptr; }

HandlerResult getScheduleList(const InPacketT&, SessionT&) {
  json list = json::array();
  for (const tasks::ScheduleT& s : tasks::Schedules.GetAll()) list.push_back(ScheduleJson(s));
  return json{{"ScheduleList", std::move(list)}};
}

HandlerResult getSchedule(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  auto s = tasks::Schedules.Get(*id);
  if (!s) return Refuse(cust_error::IncorrectTaskNotFound);
  return json{{"ScheduleInst", ScheduleJson(*s)}};
}

HandlerResult addSchedule(const InPacketT& in, SessionT&) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket);
  tasks::ScheduleT s;
  auto name = TextOf(p, "name");
  if (!name) return Refuse(cust_error::IncorrectParamScheduleName);
  s.Name = *name;
  s.Comment = TextOf(p, "comment").value_or("");
  s.Enabled = FlagOf(p, "enabled").value_or(false);
  auto job = IntOf(p, "jobType").Or(tasks::ScheduleOnce);
  if (!job || !ValidJobType(*job)) {
    return Refuse(cust_error::IncorrectParamScheduleJobType);
  }
  s.JobType = *job;
  auto taskId = IntOf(p, "taskId").Get();
  if (!taskId || !TaskExists(*taskId)) return Refuse(cust_error::IncorrectParamTaskId);
  s.TaskId = *taskId;
  auto start = IntOf(p, "startTime").Get();
  if (!start) return Refuse(cust_error::IncorrectParamScheduleStartTime);
  s.StartTime = *start;
  s.Interval = TextOf(p, "interval").value_or("");
  if (!ValidInterval(s.JobType, s.Interval)) {
    return Refuse(cust_error::IncorrectParamScheduleInterval);
  }
  auto retries = IntOf(p, "retryCount", 0).Or(0);
  if (!retries) return Refuse(cust_error::IncorrectParamScheduleRetryCount);
  s.RetryCount = *retries;
  s.State = 0;

  auto added = tasks::Schedules.Add(std::move(s));
  if (!added) return Refuse(added.error());
  auto stored = tasks::Schedules.Get(*added);
  if (!stored) return Refuse(cust_error::IncorrectTaskNotFound);
  return json{{"ScheduleInst", ScheduleJson(*stored)}};
}

// Applies the keys of "ScheduleInst" that are present with their type, each checked, in the
// order of the record; the first refusal ends it. A number out of its field's range is refused
// as one of a wrong value. The interval is checked for the job type when either is given.
cust_error::Status ApplyChanges(const json& inst, tasks::ScheduleT& s) {
  auto refuse = [](const cust_error::PrjError& e) {
    return cust_error::Status(cust_error::Fail(e));
  };
  if (auto v = TextOf(inst, "name")) s.Name = *v;
  if (auto v = TextOf(inst, "comment")) s.Comment = *v;
  if (const JsonIntT v = IntOf(inst, "taskId"); !v.IsAbsent()) {
    if (!v.Fits() || !TaskExists(*v.Get())) return refuse(cust_error::IncorrectParamTaskId);
    s.TaskId = *v.Get();
  }
  if (auto v = FlagOf(inst, "enabled")) s.Enabled = *v;
  const JsonIntT job = IntOf(inst, "jobType");
  if (!job.IsAbsent()) {
    if (!job.Fits() || !ValidJobType(*job.Get())) {
      return refuse(cust_error::IncorrectParamScheduleJobType);
    }
    s.JobType = *job.Get();
  }
  if (const JsonIntT v = IntOf(inst, "startTime"); !v.IsAbsent()) {
    if (!v.Fits()) return refuse(cust_error::IncorrectParamScheduleStartTime);
    s.StartTime = *v.Get();
  }
  auto interval = TextOf(inst, "interval");
  if (interval) s.Interval = *interval;
  if ((interval || !job.IsAbsent()) && !ValidInterval(s.JobType, s.Interval)) {
    return refuse(cust_error::IncorrectParamScheduleInterval);
  }
  if (const JsonIntT v = IntOf(inst, "retryCount", 0); !v.IsAbsent()) {
    if (!v.Fits()) return refuse(cust_error::IncorrectParamScheduleRetryCount);
    s.RetryCount = *v.Get();
  }
  return {};
}

HandlerResult updateSchedule(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  auto s = tasks::Schedules.Get(*id);
  if (!s) return Refuse(cust_error::IncorrectTaskNotFound);
  const json* inst = ObjectOf(in.Param, "ScheduleInst");
  if (inst == nullptr) return Refuse(cust_error::IncorrectTaskInst);
  if (auto st = ApplyChanges(*inst, *s); !st) return Refuse(st.error());
  if (auto st = tasks::Schedules.Update(*s); !st) return Refuse(st.error());
  // As stored: the registry keeps the state of a run in progress and readies a failed schedule.
  auto stored = tasks::Schedules.Get(*id);
  return json{{"ScheduleInst", ScheduleJson(stored ? *stored : *s)}};
}

HandlerResult removeSchedule(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  if (auto st = tasks::Schedules.Remove(*id); !st) return Refuse(st.error());
  return in.Param;
}

HandlerResult stateSchedule(const InPacketT& in, SessionT&) {
  auto id = RequestId(in.Param);
  if (!id) return Refused(id);
  auto state = IntOf(in.Param, "state").Get();
  if (!state) return Refuse(cust_error::IncorrectTaskState);
  // The lookup, the refresh of the current task and the command happen in one hold of the
  // registry's lock.
  if (auto st = tasks::Schedules.Control(*id, *state); !st) return Refuse(st.error());
  return json::object();
}

}  // namespace

void RegisterScheduleCommands(HandlerMap& handlers) {
  handlers["getScheduleList"] = getScheduleList;
  handlers["getSchedule"] = getSchedule;
  handlers["addSchedule"] = addSchedule;
  handlers["updateSchedule"] = updateSchedule;
  handlers["removeSchedule"] = removeSchedule;
  handlers["stateSchedule"] = stateSchedule;
}

}  // namespace korvald::web_client_api
