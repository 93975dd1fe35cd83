/*
 * Maps each websocket command name to the permission flag it needs and the event it publishes, and
 * turns an incoming packet into its reply. The constructor merges the inline handlers into the
 * registered groups and drops every name the table does not list, so Dispatch only ever finds
 * handlers the table covers. Dispatch resolves the acting account, looks the command up in both
 * the table and the handler map, checks the permission through a member pointer, and runs the
 * handler. It then builds the reply with ReplyTo and, if asked, publishes the event with that
 * reply as payload. The table is a function-local static, built once on first use and only read
 * after.
 */
#include "web_client_api/dispatcher.h"

#include <map>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/bases.h"
#include "Velkorn/state_info/server_info.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "users/logins.h"
#include "web_client_api/web_api_types/base_json.h"
#include "web_client_api/web_api_types/packet_codec.h"

namespace korvald::web_client_api {

namespace {

using Perm = bool users::PermissionT::*;
// Marks a command the dispatcher publishes nothing for; Dispatch compares against it before asking
// whether anyone listens.
constexpr int64_t kNoEvent = -1;

// Permission points at a bool member of PermissionT and is read on the acting user's permission
// record; a null pointer lets any account run the command.
struct CommandT {
  Perm permission = nullptr;  // none needed
  int64_t event = kNoEvent;   // published by the dispatcher after a success
};

using users::PermissionT;
namespace ev = event;

// An entry written as {} needs no permission and publishes nothing, as with "getValue". A name
// listed here but with no registered handler still gets the bad-packet reply.
const std::map<std::string, CommandT>& Table() {
  static const std::map<std::string, CommandT> table = {
      {"ping", {}},
      {"getCP", {}},
      {"addRow", {&PermissionT::CreateSeries}},
      {"deleteRow", {&PermissionT::DeleteSeries}},
      {"getValue", {}},
      {"getRange", {}},
      {"getFromCP", {}},
      {"getRangeFromCP", {}},
      {"getBoundary", {}},
      {"getMath", {}},
      {"findItems", {}},
      {"connectBase", {}},
      {"disconnectBase", {}},
      {"addBase", {&PermissionT::CreateBase, ev::AddBase}},
      {"updateBase", {&PermissionT::CreateBase, ev::UpdateBase}},
      {"removeBase", {&PermissionT::DeleteBase, ev::RemoveBase}},
      {"getBase", {}},
      // Repair and property changes alter the server: guarded as a base and an account change.
      {"repairBase", {&PermissionT::CreateBase}},
      {"getBaseList", {}},
      {"addSeries", {&PermissionT::CreateSeries, ev::AddSeries}},
      {"updateSeries", {&PermissionT::CreateSeries, ev::UpdateSeries}},
      {"removeSeries", {&PermissionT::DeleteSeries, ev::RemoveSeries}},
      {"getSeries", {}},
      {"getSeriesById", {}},
      {"getSeriesList", {}},
      // The tag-group handlers publish their events themselves.
      {"addTagGroup", {}},
      {"updateTagGroup", {}},
      {"removeTagGroup", {}},
      {"removeGroup", {}},
      {"getGroup", {}},
      {"getTagGroups", {}},
      {"getTagRefs", {}},
      {"addTagRefs", {}},
      {"removeTagRefs", {}},
      {"getPropsList", {}},
      {"updateProps", {&PermissionT::CreateUser, ev::UpdateProps}},
      {"getUserList", {}},
      {"getUser", {}},
      {"addUser", {&PermissionT::CreateUser, ev::AddUser}},
      {"updateUser", {&PermissionT::CreateUser, ev::UpdateUser}},
      {"removeUser", {&PermissionT::DeleteUser, ev::RemoveUser}},
      {"getTaskList", {}},
      {"getTask", {}},
      {"addTask", {&PermissionT::CreateBackup, ev::AddTask}},
      {"updateTask", {&PermissionT::CreateBackup, ev::UpdateTask}},
      {"removeTask", {&PermissionT::DeleteBackup, ev::RemoveTask}},
      {"stateTask", {&PermissionT::ControlBackup}},
      {"getScheduleList", {}},
      {"getSchedule", {}},
      {"addSchedule", {&PermissionT::CreateBackup, ev::AddSchedule}},
      {"updateSchedule", {&PermissionT::CreateBackup, ev::UpdateSchedule}},
      {"removeSchedule", {&PermissionT::DeleteBackup, ev::RemoveSchedule}},
      {"stateSchedule", {&PermissionT::ControlBackup}},
      {"getServerInfo", {}},
  };
  return table;
}

// A refusal of the dispatcher's own, or of an inline command, whose "p" stays null.
tl::unexpected<RefusalT> RefuseWithoutParam(const cust_error::Error& err) {
  RefusalT r = Refusal(err);
  // Refusal leaves "p" as an empty object; nulling it makes the reply's "p" null, which sets these
  // refusals apart from a handler's own.
  r.Param = nullptr;
  return Refuse(std::move(r));
}

// Success with a null value, so the reply carries code 0 and "p" null.
HandlerResult Ping(const InPacketT&, SessionT&) { return nullptr; }

HandlerResult GetBaseList(const InPacketT&, SessionT&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // One BaseJson object per base, in the order GetList returns them.
  for (const auto& base : velkorn::Bases.GetList()) list.push_back(BaseJson(base->LockedRecord()));
  return nlohmann::ordered_json{{"BaseList", std::move(list)}};
}

HandlerResult GetPropsList(const InPacketT&, SessionT&) {
  // Taken once as a value, so every property below comes from the same read of the configuration.
  const config::CfgValuesT c = config::Cfg.Get();
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the keys reach the client in the order written here.
  props["address"] = c.Address;
  props["base_auto_repair"] = c.BaseAutoRepair;
  props["cpu"] = c.CPU;
  props["db_path"] = c.DbPath;
  props["looping"] = {{"type", c.Looping.Type}, {"lt", c.Looping.Lt}};
  props["port"] = c.Port;
  props["read_cache_size"] = c.ReadCacheSize;
  props["web_client_api"] = {{"enable", c.WebClientApi.Enable},
                             {"port", c.WebClientApi.Port},
                             {"address", c.WebClientApi.Address},
                             {"timeout", c.WebClientApi.Timeout}};
  return nlohmann::ordered_json{{"PropsList", std::move(props)}};
}

HandlerResult GetServerInfo(const InPacketT&, SessionT&) {
  auto info = state_info::GetServerInfo();
  // A failed read becomes a refusal carrying the error's code and text with a null "p".
  if (!info) return RefuseWithoutParam(info.error());
  return nlohmann::ordered_json{{"ServerInfo", nlohmann::ordered_json(state_info::ToJson(*info))}};
}

}  // namespace

DispatcherT::DispatcherT(HandlerMap handlers) : handlers_(std::move(handlers)) {
  // Assigned after the move, so an inline command replaces any registered handler of the same
  // name.
  handlers_["ping"] = &Ping;
  handlers_["getBaseList"] = &GetBaseList;
  handlers_["getPropsList"] = &GetPropsList;
  handlers_["getServerInfo"] = &GetServerInfo;
  // Only names of the table are served.
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    // erase returns the following iterator. A registered "foo" that the table lacks is removed
    // here, so Registered("foo") is false.
    it = Table().count(it->first) ? std::next(it) : handlers_.erase(it);
  }
}

std::optional<OutPacketT> DispatcherT::Dispatch(const InPacketT& in, SessionT& session) const {
  // The account by its ID and the login the socket opened with: a login renamed away, and
  // perhaps given to another account, is not the socket's account.
  auto user = users::Users.Acting(session.AccountId(), session.User());
  // No account means no reply at all, not even a refusal; the frame is simply dropped.
  if (!user) return std::nullopt;
  auto entry = Table().find(in.Command);
  auto handler = handlers_.find(in.Command);
  // Both lookups must succeed. For example, "getValue" is in the table, but if no group registered
  // it the client gets BadPacket.
  if (entry == Table().end() || handler == handlers_.end()) {
    return ReplyTo(in, RefuseWithoutParam(cust_error::BadPacket));
  }
  const CommandT& cmd = entry->second;
  // Applies the member pointer to the user's permissions; "addBase", for example, runs only when
  // CreateBase is true.
  if (cmd.permission != nullptr && !(user->Permission.*cmd.permission)) {
    return ReplyTo(in, RefuseWithoutParam(cust_error::IncorrectAccesDenied));
  }
  HandlerResult result = handler->second(in, session);
  // The event is made only when another socket would receive it.
  const bool publish =
      result && cmd.event != kNoEvent && event::Event().Listening(cmd.event, session.EventKey());
  OutPacketT out = ReplyTo(in, std::move(result));
  if (publish) {
    // The payload is built from the finished reply, so listeners see the same "cmd", "id" and "p"
    // as the caller.
    event::Event().Publish(event::EventT{cmd.event, ToEventPayload(out)}, session.EventKey());
  }
  return out;
}

// A later group overwrites an earlier one's handler of the same name, and the DispatcherT
// constructor's inline commands override all of them.
HandlerMap AllHandlers() {
  HandlerMap handlers;
  RegisterDataCommands(handlers);
  RegisterBaseCommands(handlers);
  RegisterPropsUserCommands(handlers);
  RegisterSeriesCommands(handlers);
  RegisterGroupCommands(handlers);
  RegisterTaskCommands(handlers);
  return handlers;
}

}  // namespace korvald::web_client_api
