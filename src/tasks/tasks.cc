#include "tasks/tasks.h"

namespace korvald::tasks {

cust_error::Status LoadTasks() { return {}; }
cust_error::Status LoadSchedules() { return {}; }
void StartJobRunner() {}
void StopJobRunner() {}

}  // namespace korvald::tasks
