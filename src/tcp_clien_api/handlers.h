// The command handlers, one function per command code (commands.h), grouped in files by the
// commands they serve:
//   f_base.cc    1-7, 36   bases              f_series.cc  8-12, 34   series
//   f_user.cc    13-17     accounts           f_props.cc   18-20      server properties
//   f_read.cc    21-25, 30, 31, 33  reads     f_write.cc   26-29, 32, 35  writes
//   f_group.cc   40-46     tag groups
//
// Thread-safety: handlers run on their connection's coroutine; store and engine calls go to the
// blocking pool (blocking.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cust_error/error.h"
#include "tcp_clien_api/commands.h"
#include "tcp_clien_api/context.h"

namespace korvald::tcp_clien_api {

using HandlerResult = boost::asio::awaitable<cust_error::Status>;

HandlerResult fBaseCreate(CommandContext& ctx);
HandlerResult fBaseOpen(CommandContext& ctx);
HandlerResult fBaseGetInfo(CommandContext& ctx);
HandlerResult fBaseGetList(CommandContext& ctx);
HandlerResult fBaseRemove(CommandContext& ctx);
HandlerResult fBaseUpdate(CommandContext& ctx);
HandlerResult fBaseClose(CommandContext& ctx);
HandlerResult fBaseRepair(CommandContext& ctx);

HandlerResult fSeriesCreate(CommandContext& ctx);
HandlerResult fSeriesRemove(CommandContext& ctx);
HandlerResult fSeriesUpdate(CommandContext& ctx);
HandlerResult fSeriesGetAll(CommandContext& ctx);
HandlerResult fSeriesGetInfo(CommandContext& ctx);
HandlerResult fSeriesGetInfoById(CommandContext& ctx);

HandlerResult fUserGetList(CommandContext& ctx);
HandlerResult fUserGetInfo(CommandContext& ctx);
HandlerResult fUserCreate(CommandContext& ctx);
HandlerResult fUserRemove(CommandContext& ctx);
HandlerResult fUpdateUser(CommandContext& ctx);

HandlerResult fPropsGetList(CommandContext& ctx);
HandlerResult fPropsGetInfo(CommandContext& ctx);
HandlerResult fPropsSet(CommandContext& ctx);

HandlerResult fDataGetBoundary(CommandContext& ctx);
HandlerResult fDataGetCP(CommandContext& ctx);
HandlerResult fDataGetFromCP(CommandContext& ctx);
HandlerResult fDataGetRangeFromCP(CommandContext& ctx);
HandlerResult fGetRangeDirection(CommandContext& ctx);
HandlerResult fGetValueAtTime(CommandContext& ctx);
HandlerResult fMathFunc(CommandContext& ctx);
HandlerResult fGetLastValue(CommandContext& ctx);

HandlerResult fDataAddRow(CommandContext& ctx);
HandlerResult fDataDeleteRow(CommandContext& ctx);
HandlerResult fDataDeleteRows(CommandContext& ctx);
HandlerResult fAddRowCache(CommandContext& ctx);
HandlerResult fAddRows(CommandContext& ctx);
HandlerResult fGetAddRowCacheErrors(CommandContext& ctx);

HandlerResult fGroupAdd(CommandContext& ctx);
HandlerResult fGroupUpdate(CommandContext& ctx);
HandlerResult fGroupDelete(CommandContext& ctx);
HandlerResult fGroupGetAll(CommandContext& ctx);
HandlerResult fGroupGetRefs(CommandContext& ctx);
HandlerResult fGroupAddRefs(CommandContext& ctx);
HandlerResult fGroupRemoveRefs(CommandContext& ctx);

}  // namespace korvald::tcp_clien_api
