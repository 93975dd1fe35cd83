// Backup and restore tasks, their schedules and the job runner.
//
// Tasks and schedules are not stored in this build yet: both lists load empty, and the job
// runner has nothing to start.
#pragma once

#include "cust_error/error.h"

namespace korvald::tasks {

cust_error::Status LoadTasks();
cust_error::Status LoadSchedules();
// Starts the job runner; StopJobRunner ends it (no new runs start afterwards).
void StartJobRunner();
void StopJobRunner();

}  // namespace korvald::tasks
