#include "tcp_clien_api/dispatcher.h"

#include <array>

#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

std::array<HandlerFn, 256> MakeHandlers() {
  std::array<HandlerFn, 256> h{};
  h[BaseCreate] = fBaseCreate;
  h[BaseOpen] = fBaseOpen;
  h[BaseGetInfo] = fBaseGetInfo;
  h[BaseGetList] = fBaseGetList;
  h[BaseRemove] = fBaseRemove;
  h[BaseUpdate] = fBaseUpdate;
  h[BaseClose] = fBaseClose;
  h[SeriesCreate] = fSeriesCreate;
  h[SeriesRemove] = fSeriesRemove;
  h[SeriesUpdate] = fSeriesUpdate;
  h[SeriesGetAll] = fSeriesGetAll;
  h[SeriesGetInfo] = fSeriesGetInfo;
  h[UserGetList] = fUserGetList;
  h[UserGetInfo] = fUserGetInfo;
  h[UserCreate] = fUserCreate;
  h[UserRemove] = fUserRemove;
  h[UserUpdate] = fUpdateUser;
  h[PropsGetList] = fPropsGetList;
  h[PropsGetInfo] = fPropsGetInfo;
  h[PropsSet] = fPropsSet;
  h[DataGetBoundary] = fDataGetBoundary;
  h[DataGetCP] = fDataGetCP;
  h[DataGetFromCP] = fDataGetFromCP;
  h[DateGetRangeFromCP] = fDataGetRangeFromCP;
  h[DateGetRangeDirection] = fGetRangeDirection;
  h[DataAddRow] = fDataAddRow;
  h[DataDeleteRow] = fDataDeleteRow;
  h[DataDeleteRows] = fDataDeleteRows;
  h[DataAddRowCache] = fAddRowCache;
  h[DataGetValueAtTime] = fGetValueAtTime;
  h[DataMathFunc] = fMathFunc;
  h[DataAddRows] = fAddRows;
  h[DataGetLastValue] = fGetLastValue;
  h[SeriesGetInfoById] = fSeriesGetInfoById;
  h[GetAddRowCacheErrors] = fGetAddRowCacheErrors;
  h[BaseRepair] = fBaseRepair;
  h[GroupAdd] = fGroupAdd;
  h[GroupUpdate] = fGroupUpdate;
  h[GroupDelete] = fGroupDelete;
  h[GroupGetAll] = fGroupGetAll;
  h[GroupGetRefs] = fGroupGetRefs;
  h[GroupAddRefs] = fGroupAddRefs;
  h[GroupRemoveRefs] = fGroupRemoveRefs;
  return h;
}

const std::array<HandlerFn, 256>& Handlers() {
  static const std::array<HandlerFn, 256> h = MakeHandlers();
  return h;
}

bool Allowed(const CommandInfo& cmd, const std::string& login) {
  if (!cmd.flag) return true;
  auto account = users::Users.Get(login);
  return account && !account->Disabled && account->Permission.*cmd.flag;
}

}  // namespace

HandlerFn HandlerFor(uint8_t code) { return Handlers()[code]; }

boost::asio::awaitable<DispatchOutcome> Dispatch(uint8_t code, CommandContext& ctx) {
  if (code == Disconnect) co_return DispatchOutcome::kDisconnect;
  const CommandInfo* cmd = FindCommand(code);
  HandlerFn handler = HandlerFor(code);
  if (!cmd || !handler) {
    LOG_ERROR("unknown packet");
    ctx.reader.DiscardBuffered();
    if (auto st = co_await SendError(ctx.stream, "unknown packet"); !st) {
      LOG_ERROR(st.error().Message());
    }
    co_return DispatchOutcome::kContinue;
  }
  if (!Allowed(*cmd, ctx.user.Login)) {
    // Every flagged command carries a request packet: drop it so the next code is read where
    // the client put it.
    if (auto st = co_await SkipPacket(ctx.reader); !st) LOG_ERROR(st.error().Message());
    const cust_error::Error denied = cust_error::IncorrectAccesDenied;
    if (auto st = co_await SendError(ctx.stream, denied); !st) LOG_ERROR(st.error().Message());
    co_return DispatchOutcome::kContinue;
  }
  if (auto st = co_await handler(ctx); !st) LOG_ERROR(st.error().Message());
  co_return DispatchOutcome::kContinue;
}

}  // namespace korvald::tcp_clien_api
