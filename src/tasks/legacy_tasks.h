// The legacy task file "db.tl" and schedule file "db.sl": read at start-up when they exist; the
// registry stores what they hold that it does not have yet and then deletes them.
//
// Both files are one typed packet of the field-stream codec (lintra.h):
//   offset 0   1 byte    packet type (not read)
//   offset 1   4 bytes   length of the fields, big-endian unsigned; 0, or 2^31 and more: no
//                        records
//   offset 5   fields    the number of records (integer), then per record:
//     db.tl:  ID int, Name text, Comment text, NextStart int, LastStart int, State int, Typ int,
//             Parameters map
//     db.sl:  Id int, Name text, Comment text, TaskId int, Enabled (one raw byte, not 0: true),
//             JobType int, StartTime int, Interval text, RetryCount int, LastTime int,
//             LastDuration text (a schedule whose LastDuration cannot be read keeps it empty)
// A file shorter than its header or than its length field gives the read error; a field that
// cannot be read gives "init tasks error" ("init schedule tasks error"). An imported schedule
// starts idle (State 0).
//
// Map values become parameter values: texts and booleans as they are, integers, bytes and
// floats as numbers, nested maps as objects, byte strings as lists of byte values.
//
// Thread-safety: pure functions (they read only the file given).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cust_error/error.h"
#include "tasks/schedules.h"
#include "tasks/tasks.h"

namespace korvald::tasks::legacy {

inline constexpr std::string_view kTasksFile = "db.tl";
inline constexpr std::string_view kSchedulesFile = "db.sl";

cust_error::Result<std::vector<TaskT>> ReadTasks(const std::string& path);
cust_error::Result<std::vector<ScheduleT>> ReadSchedules(const std::string& path);

}  // namespace korvald::tasks::legacy
