/*
 * Gives tasks and schedules their JSON web form by converting the shared record-form renderer's
 * JSON output into ordered JSON.
 */
#include "web_client_api/web_api_types/task_json.h"

#include "Plenvar/structs/structs.h"

namespace korvald::web_client_api {

nlohmann::ordered_json TaskJson(const tasks::TaskT& task) {
  return nlohmann::ordered_json(zelt::structs::RecordForm(task, zelt::structs::Form::kJson));
}

nlohmann::ordered_json ScheduleJson(const tasks::ScheduleT& schedule) {
  return nlohmann::ordered_json(zelt::structs::RecordForm(schedule, zelt::structs::Form::kJson));
}

}  // namespace korvald::web_client_api
