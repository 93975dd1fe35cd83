// Registration of the schedule commands (task_schedule_commands.cc) beside the task commands;
// RegisterTaskCommands (commands.h) adds both.
#pragma once

#include "web_client_api/commands.h"

namespace korvald::web_client_api {

void RegisterScheduleCommands(HandlerMap& handlers);

}  // namespace korvald::web_client_api
