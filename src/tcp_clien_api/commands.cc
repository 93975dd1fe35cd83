#include "tcp_clien_api/commands.h"

#include <array>

namespace korvald::tcp_clien_api {

namespace {

using users::PermissionT;
constexpr RequestKind N = RequestKind::kNone;
constexpr RequestKind P = RequestKind::kPacket;
constexpr RequestKind R = RequestKind::kRaw;

// Changing commands need the flag the web API needs for the same change; PropsSet is guarded as
// an account change and BaseRepair as a base change, like every other command that alters state.
constexpr CommandInfo kTable[] = {
    {Disconnect, "Disconnect", N, nullptr},
    {BaseCreate, "BaseCreate", P, &PermissionT::CreateBase},
    {BaseOpen, "BaseOpen", P, nullptr},
    {BaseGetInfo, "BaseGetInfo", P, nullptr},
    {BaseGetList, "BaseGetList", N, nullptr},
    {BaseRemove, "BaseRemove", P, &PermissionT::DeleteBase},
    {BaseUpdate, "BaseUpdate", P, &PermissionT::CreateBase},
    {BaseClose, "BaseClose", P, nullptr},
    {SeriesCreate, "SeriesCreate", P, &PermissionT::CreateSeries},
    {SeriesRemove, "SeriesRemove", P, &PermissionT::DeleteSeries},
    {SeriesUpdate, "SeriesUpdate", P, &PermissionT::CreateSeries},
    {SeriesGetAll, "SeriesGetAll", P, nullptr},
    {SeriesGetInfo, "SeriesGetInfo", P, nullptr},
    {UserGetList, "UserGetList", N, nullptr},
    {UserGetInfo, "UserGetInfo", P, nullptr},
    {UserCreate, "UserCreate", P, &PermissionT::CreateUser},
    {UserRemove, "UserRemove", P, &PermissionT::DeleteUser},
    {UserUpdate, "UserUpdate", P, &PermissionT::CreateUser},
    {PropsGetList, "PropsGetList", N, nullptr},
    {PropsGetInfo, "PropsGetInfo", P, nullptr},
    {PropsSet, "PropsSet", P, &PermissionT::CreateUser},
    {DataGetBoundary, "DataGetBoundary", P, nullptr},
    {DataGetCP, "DataGetCP", P, nullptr},
    {DataGetFromCP, "DataGetFromCP", P, nullptr},
    {DateGetRangeFromCP, "DateGetRangeFromCP", P, nullptr},
    {DateGetRangeDirection, "DateGetRangeDirection", P, nullptr},
    {DataAddRow, "DataAddRow", P, &PermissionT::CreateSeries},
    {DataDeleteRow, "DataDeleteRow", P, &PermissionT::DeleteSeries},
    {DataDeleteRows, "DataDeleteRows", P, &PermissionT::DeleteSeries},
    {DataAddRowCache, "DataAddRowCache", R, &PermissionT::CreateSeries},
    {DataGetValueAtTime, "DataGetValueAtTime", P, nullptr},
    {DataMathFunc, "DataMathFunc", P, nullptr},
    {DataAddRows, "DataAddRows", R, &PermissionT::CreateSeries},
    {DataGetLastValue, "DataGetLastValue", P, nullptr},
    {SeriesGetInfoById, "SeriesGetInfoById", P, nullptr},
    {GetAddRowCacheErrors, "GetAddRowCacheErrors", N, nullptr},
    {BaseRepair, "BaseRepair", P, &PermissionT::CreateBase},
    {GroupAdd, "GroupAdd", P, nullptr},
    {GroupUpdate, "GroupUpdate", P, nullptr},
    {GroupDelete, "GroupDelete", P, nullptr},
    {GroupGetAll, "GroupGetAll", P, nullptr},
    {GroupGetRefs, "GroupGetRefs", P, nullptr},
    {GroupAddRefs, "GroupAddRefs", P, nullptr},
    {GroupRemoveRefs, "GroupRemoveRefs", P, nullptr},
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
