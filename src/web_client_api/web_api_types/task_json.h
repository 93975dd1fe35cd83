// JSON forms of tasks and schedules in websocket replies (objects of a reply's "p", so keys in
// ascending order on the wire):
//   task      {"id", "name", "comment", "lastStart", "state", "typ", "parameters"}
//   schedule  {"id", "name", "comment", "taskId", "enabled", "jobType", "startTime",
//              "interval", "retryCount", "state", "lastTime", "lastDuration"}
// The stored form of tasks/tasks.h and tasks/schedules.h; nothing of a run is shown.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "tasks/schedules.h"
#include "tasks/tasks.h"

namespace korvald::web_client_api {

nlohmann::ordered_json TaskJson(const tasks::TaskT& task);
nlohmann::ordered_json ScheduleJson(const tasks::ScheduleT& schedule);

}  // namespace korvald::web_client_api
