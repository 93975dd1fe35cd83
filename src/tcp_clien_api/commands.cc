#include "tcp_clien_api/commands.h"

#include <array>

#include "tcp_clien_api/handlers.h"

namespace korvald::tcp_clien_api {

namespace {

using users::PermissionT;
constexpr RequestKind N = RequestKind::kNone;
constexpr RequestKind P = RequestKind::kPacket;
constexpr RequestKind R = RequestKind::kRaw;

constexpr CommandInfo Body(uint8_t code, std::string_view name, RequestKind request,
                           bool PermissionT::*flag, RunOn on, CommandBodyFn body,
                           Wait wait = Wait::kNone) {
  return CommandInfo{code, name, request, flag, body, on, wait};
}
constexpr RunOn Pool = RunOn::kPool;
constexpr RunOn Net = RunOn::kNetwork;
// The pure reads: served on the network thread unless the engine would wait or read the disk.
constexpr RunOn Try = RunOn::kTryNetwork;

// Changing commands need the flag the web API needs for the same change; PropsSet is guarded as
// an account change and BaseRepair as a base change, like every other command that alters state.
// The single-row add and the batch write are tried on the network thread like the reads: a plain
// append to a loaded last block needs no wait and no disk. The queued write's body only answers
// the length; its packet is queued by the command layer. Series creates run on the pool in runs
// of the creates that came together (create_run.h), each answered as its body answers.
constexpr CommandInfo kTable[] = {
    {Disconnect, "Disconnect", N, nullptr},
    Body(BaseCreate, "BaseCreate", P, &PermissionT::CreateBase, Pool, body::BaseCreate),
    Body(BaseOpen, "BaseOpen", P, nullptr, Pool, body::BaseOpen),
    Body(BaseGetInfo, "BaseGetInfo", P, nullptr, Pool, body::BaseGetInfo),
    Body(BaseGetList, "BaseGetList", N, nullptr, Pool, body::BaseGetList),
    Body(BaseRemove, "BaseRemove", P, &PermissionT::DeleteBase, Pool, body::BaseRemove),
    Body(BaseUpdate, "BaseUpdate", P, &PermissionT::CreateBase, Pool, body::BaseUpdate),
    Body(BaseClose, "BaseClose", P, nullptr, Pool, body::BaseClose, Wait::kQueueWriter),
    Body(SeriesCreate, "SeriesCreate", P, &PermissionT::CreateSeries, Pool, body::SeriesCreate),
    Body(SeriesRemove, "SeriesRemove", P, &PermissionT::DeleteSeries, Pool, body::SeriesRemove),
    Body(SeriesUpdate, "SeriesUpdate", P, &PermissionT::CreateSeries, Pool, body::SeriesUpdate),
    Body(SeriesGetAll, "SeriesGetAll", P, nullptr, Pool, body::SeriesGetAll),
    Body(SeriesGetInfo, "SeriesGetInfo", P, nullptr, Pool, body::SeriesGetInfo),
    Body(UserGetList, "UserGetList", N, nullptr, Net, body::UserGetList),
    Body(UserGetInfo, "UserGetInfo", P, nullptr, Net, body::UserGetInfo),
    Body(UserCreate, "UserCreate", P, &PermissionT::CreateUser, Pool, body::UserCreate),
    Body(UserRemove, "UserRemove", P, &PermissionT::DeleteUser, Pool, body::UserRemove),
    Body(UserUpdate, "UserUpdate", P, &PermissionT::CreateUser, Pool, body::UserUpdate),
    Body(PropsGetList, "PropsGetList", N, nullptr, Net, body::PropsGetList),
    Body(PropsGetInfo, "PropsGetInfo", P, nullptr, Net, body::PropsGetInfo),
    Body(PropsSet, "PropsSet", P, &PermissionT::CreateUser, Pool, body::PropsSet),
    Body(DataGetBoundary, "DataGetBoundary", P, nullptr, Try, body::DataGetBoundary),
    Body(DataGetCP, "DataGetCP", P, nullptr, Try, body::DataGetCP),
    Body(DataGetFromCP, "DataGetFromCP", P, nullptr, Try, body::DataGetFromCP),
    Body(DateGetRangeFromCP, "DateGetRangeFromCP", P, nullptr, Try, body::DateGetRangeFromCP),
    Body(DateGetRangeDirection, "DateGetRangeDirection", P, nullptr, Try,
         body::DateGetRangeDirection),
    Body(DataAddRow, "DataAddRow", P, &PermissionT::CreateSeries, Try, body::DataAddRow),
    Body(DataDeleteRow, "DataDeleteRow", P, &PermissionT::DeleteSeries, Pool, body::DataDeleteRow),
    Body(DataDeleteRows, "DataDeleteRows", P, &PermissionT::DeleteSeries, Pool,
         body::DataDeleteRows),
    Body(DataAddRowCache, "DataAddRowCache", R, &PermissionT::CreateSeries, Net,
         body::DataAddRowCache, Wait::kQueueRoom),
    Body(DataGetValueAtTime, "DataGetValueAtTime", P, nullptr, Pool, body::DataGetValueAtTime),
    Body(DataMathFunc, "DataMathFunc", P, nullptr, Try, body::DataMathFunc),
    Body(DataAddRows, "DataAddRows", R, &PermissionT::CreateSeries, Try, body::DataAddRows),
    Body(DataGetLastValue, "DataGetLastValue", P, nullptr, Try, body::DataGetLastValue),
    Body(SeriesGetInfoById, "SeriesGetInfoById", P, nullptr, Pool, body::SeriesGetInfoById),
    Body(GetAddRowCacheErrors, "GetAddRowCacheErrors", N, nullptr, Net, body::GetAddRowCacheErrors),
    Body(BaseRepair, "BaseRepair", P, &PermissionT::CreateBase, Pool, body::BaseRepair),
    Body(GroupAdd, "GroupAdd", P, nullptr, Pool, body::GroupAdd),
    Body(GroupUpdate, "GroupUpdate", P, nullptr, Pool, body::GroupUpdate),
    Body(GroupDelete, "GroupDelete", P, nullptr, Pool, body::GroupDelete),
    Body(GroupGetAll, "GroupGetAll", P, nullptr, Pool, body::GroupGetAll),
    Body(GroupGetRefs, "GroupGetRefs", P, nullptr, Pool, body::GroupGetRefs),
    Body(GroupAddRefs, "GroupAddRefs", P, nullptr, Pool, body::GroupAddRefs),
    Body(GroupRemoveRefs, "GroupRemoveRefs", P, nullptr, Pool, body::GroupRemoveRefs),
};

constexpr std::array<const CommandInfo*, 256> MakeIndex() {
  std::array<const CommandInfo*, 256> idx{};
  for (const CommandInfo& c : kTable) idx[c.code] = &c;
  return idx;
}

constexpr std::array<const CommandInfo*, 256> kIndex = MakeIndex();

}  // namespace

const CommandInfo* FindCommand(uint8_t code) { return kIndex[code]; }

}  // namespace korvald::tcp_clien_api
