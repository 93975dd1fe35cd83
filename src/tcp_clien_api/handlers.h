// The bodies of the commands (command_body.h), one per command code (commands.h), each named as
// its command, grouped in files by what they serve:
//   base_commands.cc    2-4, 7               open, close and describe bases
//   base_admin.cc       1, 5, 6              create, remove and update bases
//   repair_command.cc   36                   repair a base
//   series_commands.cc  8-12, 34             series
//   user_commands.cc    13-17                accounts
//   props_commands.cc   18-20                server properties
//   read_commands.cc    21-25, 30, 31, 33    reads
//   write_commands.cc   26-29, 32, 35        writes
//   group_commands.cc   40-46                tag groups
//
// Thread-safety: see command_body.h; each command's table entry says where its body runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tcp_clien_api/command_body.h"
#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

namespace body {

CommandResult BaseCreate(CommandRequest& rq);
CommandResult BaseOpen(CommandRequest& rq);
CommandResult BaseGetInfo(CommandRequest& rq);
CommandResult BaseGetList(CommandRequest& rq);
CommandResult BaseRemove(CommandRequest& rq);
CommandResult BaseUpdate(CommandRequest& rq);
CommandResult BaseRepair(CommandRequest& rq);
// Gives back the base id's holding (the command layer has waited for the queue writer to let go
// of it).
CommandResult BaseClose(CommandRequest& rq);

CommandResult SeriesCreate(CommandRequest& rq);
// The series creates of `requests` (their request packets, in the order they came), each
// answered as SeriesCreate answers it: the creates of one base that follow each other are made
// under one hold of the base by one Velkorn::AddSeries. On the blocking pool. `user` and
// `address` name the client in the line of a create refused for its mistake.
std::vector<CommandResult> SeriesCreates(std::span<const std::span<const uint8_t>> requests,
                                         const std::string& remote, const users::UserT& user,
                                         std::string_view address);
CommandResult SeriesRemove(CommandRequest& rq);
CommandResult SeriesUpdate(CommandRequest& rq);
CommandResult SeriesGetAll(CommandRequest& rq);
CommandResult SeriesGetInfo(CommandRequest& rq);
CommandResult SeriesGetInfoById(CommandRequest& rq);

CommandResult UserGetList(CommandRequest& rq);
CommandResult UserGetInfo(CommandRequest& rq);
CommandResult UserCreate(CommandRequest& rq);
CommandResult UserRemove(CommandRequest& rq);
CommandResult UserUpdate(CommandRequest& rq);

CommandResult PropsGetList(CommandRequest& rq);
CommandResult PropsGetInfo(CommandRequest& rq);
CommandResult PropsSet(CommandRequest& rq);

CommandResult DataGetBoundary(CommandRequest& rq);
CommandResult DataGetCP(CommandRequest& rq);
CommandResult DataGetFromCP(CommandRequest& rq);
CommandResult DateGetRangeFromCP(CommandRequest& rq);
CommandResult DateGetRangeDirection(CommandRequest& rq);
CommandResult DataGetValueAtTime(CommandRequest& rq);
CommandResult DataMathFunc(CommandRequest& rq);
CommandResult DataGetLastValue(CommandRequest& rq);

CommandResult DataAddRow(CommandRequest& rq);
CommandResult DataDeleteRow(CommandRequest& rq);
CommandResult DataDeleteRows(CommandRequest& rq);
CommandResult GetAddRowCacheErrors(CommandRequest& rq);
// The raw row packets: queued for the connection's queue writer (29), stored at once (32).
CommandResult DataAddRowCache(CommandRequest& rq);
CommandResult DataAddRows(CommandRequest& rq);

CommandResult GroupAdd(CommandRequest& rq);
CommandResult GroupUpdate(CommandRequest& rq);
CommandResult GroupDelete(CommandRequest& rq);
CommandResult GroupGetAll(CommandRequest& rq);
CommandResult GroupGetRefs(CommandRequest& rq);
CommandResult GroupAddRefs(CommandRequest& rq);
CommandResult GroupRemoveRefs(CommandRequest& rq);

}  // namespace body

}  // namespace korvald::tcp_clien_api
