// Account commands: list (13), one account (14), create (15), remove (16), update and rename
// (17). The user record of a reply: S login, S name, B disabled, B create user, B delete user,
// B create base, B delete base, B create series, B delete series, S ip. The account's other
// flags, token, password hash and salt are neither sent nor set here. The account with ID 0 is
// neither changed nor removed.
#include <nlohmann/json.hpp>

#include "Plenvar/structs/structs.h"
#include "cust_error/catalogue.h"
#include "event/event.h"
#include "event/event_system.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Fail;
using cust_error::Status;
using lintra::LintraT;
using users::UserT;

void AddUserRecord(LintraT& w, const UserT& u) {
  w.AddString(u.Login);
  w.AddString(u.Name);
  const users::PermissionT& p = u.Permission;
  for (bool b : {u.Disabled, p.CreateUser, p.DeleteUser, p.CreateBase, p.DeleteBase, p.CreateSeries,
                 p.DeleteSeries}) {
    w.AddByte(b ? 1 : 0);
  }
  w.AddString(p.Ip);
}

// The fields after the password of 15 and 17: S name, B disabled, six flags, S ip; absent
// fields are empty or false.
void ReadAccountFields(LintraT& r, UserT& u) {
  u.Name = r.GetString().value_or("");
  u.Disabled = r.GetByte().value_or(0) != 0;
  users::PermissionT& p = u.Permission;
  for (bool* f : {&p.CreateUser, &p.DeleteUser, &p.CreateBase, &p.DeleteBase, &p.CreateSeries,
                  &p.DeleteSeries}) {
    *f = r.GetByte().value_or(0) != 0;
  }
  p.Ip = r.GetString().value_or("");
}

// The account as events carry it: the stored JSON form without secrets.
nlohmann::ordered_json EventAccount(UserT u) {
  u.Password.clear();
  u.Salt.clear();
  u.Token.clear();
  return zelt::structs::RecordForm(u, zelt::structs::Form::kJson);
}

void Publish(event::EventKind kind, const char* cmd, const std::string& key,
             nlohmann::ordered_json value) {
  event::OutPacketT p;
  p.Command = cmd;
  p.Param[key] = std::move(value);
  event::EventT ev;
  ev.Type = kind;
  ev.Event = p;
  event::Event().Publish(std::move(ev), event::EventSystemT::kNoKey);
}

asio::awaitable<Status> Ack(CommandContext& ctx) {
  if (error_code ec = co_await SendAck(ctx.stream)) co_return Fail(WriteFailed(ec));
  co_return Status{};
}

}  // namespace

HandlerResult fUserGetList(CommandContext& ctx) {
  std::map<std::string, UserT> all = users::Users.GetLogins();
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(all.size()));
  for (const auto& [login, u] : all) AddUserRecord(w, u);
  if (error_code ec = co_await SendPacket(ctx.stream, w)) co_return Fail(WriteFailed(ec));
  co_return Status{};
}

HandlerResult fUserGetInfo(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto login = r.GetString();
  if (!login || login->empty()) co_return co_await SendError(ctx.stream, "incorrect login");
  auto u = users::Users.Get(users::LowerLogin(*login));
  if (!u) co_return co_await SendError(ctx.stream, *login);
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddUserRecord(w, *u);
  if (error_code ec = co_await SendPacket(ctx.stream, w)) co_return Fail(WriteFailed(ec));
  co_return Status{};
}

HandlerResult fUserCreate(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto login = r.GetString();
  if (!login || login->empty()) co_return co_await SendError(ctx.stream, "incorrect login");
  UserT u;
  u.Login = users::LowerLogin(*login);
  if (users::Users.Get(u.Login)) co_return co_await SendError(ctx.stream, "bad login");
  auto password = r.GetString();
  if (!password) co_return co_await SendError(ctx.stream, "incorrect password");
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash(*password, u.Salt);
  ReadAccountFields(r, u);
  // The id is taken from the registry's counter in the same hold that stores the account.
  auto create = [u] { return users::Users.Create(u); };
  auto created = co_await RunBlocking(std::move(create));
  // Another client took the login since the check above.
  if (!created && created.error().Is(cust_error::IncorrectUserExist)) {
    co_return co_await SendError(ctx.stream, "bad login");
  }
  if (!created) co_return co_await SendError(ctx.stream, created.error());
  if (auto st = co_await Ack(ctx); !st) co_return st;
  Publish(event::AddUser, "addUser", "UserInst", EventAccount(*created));
  co_return Status{};
}

HandlerResult fUpdateUser(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto login = r.GetString();
  if (!login || login->empty()) co_return co_await SendError(ctx.stream, "incorrect login");
  auto held = users::Users.Get(users::LowerLogin(*login));
  if (!held) co_return co_await SendError(ctx.stream, "user not found");
  // The first account is not changed, as over the web.
  if (held->ID == 0) {
    const cust_error::Error fixed = cust_error::UserCanNotByChanged;
    co_return co_await SendError(ctx.stream, fixed);
  }
  auto new_login = r.GetString();
  if (!new_login || new_login->empty()) {
    co_return co_await SendError(ctx.stream, "incorrect login");
  }
  UserT u = *held;
  u.Login = users::LowerLogin(*new_login);
  if (users::Users.Get(u.Login)) co_return co_await SendError(ctx.stream, "bad login");
  auto password = r.GetString();
  if (!password) co_return co_await SendError(ctx.stream, "incorrect password");
  ReadAccountFields(r, u);
  u.Password = users::PasswordHash(*password, u.Salt);
  std::string old_login = held->Login;
  // The new document is stored before the old one goes, and put back on failure.
  auto rename = [old_login, u] { return users::Users.Rename(old_login, u); };
  auto st = co_await RunBlocking(std::move(rename));
  if (!st && st.error().Is(cust_error::IncorrectUserExist)) {
    co_return co_await SendError(ctx.stream, "bad login");
  }
  if (!st) co_return co_await SendError(ctx.stream, st.error());
  if (auto sent = co_await Ack(ctx); !sent) co_return sent;
  auto stored = users::Users.Get(u.Login);
  Publish(event::UpdateUser, "updateUser", "UserInst", EventAccount(stored ? *stored : u));
  co_return Status{};
}

HandlerResult fUserRemove(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto login = r.GetString();
  if (!login || login->empty()) co_return co_await SendError(ctx.stream, "incorrect login");
  auto held = users::Users.Get(users::LowerLogin(*login));
  if (!held) co_return co_await SendError(ctx.stream, *login);
  if (held->ID == 0) co_return co_await SendError(ctx.stream, "cant remove this user");
  std::string lower = held->Login;
  auto remove = [lower] { return users::Users.Remove(lower); };
  auto st = co_await RunBlocking(std::move(remove));
  if (!st) co_return co_await SendError(ctx.stream, "cant remove this user");
  if (auto sent = co_await Ack(ctx); !sent) co_return sent;
  Publish(event::RemoveUser, "removeUser", "login", *login);
  co_return Status{};
}

}  // namespace korvald::tcp_clien_api
