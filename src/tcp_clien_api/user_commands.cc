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
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "users/logins.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Fail;
using cust_error::Result;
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

Result<CommandReply> Refuse(std::string text) {
  return Fail(cust_error::Error::Plain(std::move(text)));
}

}  // namespace

namespace body {

CommandResult UserGetList(CommandRequest&) {
  std::map<std::string, UserT> all = users::Users.GetLogins();
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(all.size()));
  for (const auto& [login, u] : all) AddUserRecord(w, u);
  return CommandReply::Data(std::move(w));
}

CommandResult UserGetInfo(CommandRequest& rq) {
  auto login = rq.fields.GetString();
  if (!login || login->empty()) return Refuse("incorrect login");
  auto u = users::Users.Get(users::LowerLogin(*login));
  if (!u) return Refuse(*login);
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddUserRecord(w, *u);
  return CommandReply::Data(std::move(w));
}

CommandResult UserCreate(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto login = r.GetString();
  if (!login || login->empty()) return Refuse("incorrect login");
  UserT u;
  u.Login = users::LowerLogin(*login);
  if (users::Users.Get(u.Login)) return Refuse("bad login");
  auto password = r.GetString();
  if (!password) return Refuse("incorrect password");
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash(*password, u.Salt);
  ReadAccountFields(r, u);
  // The id is taken from the registry's counter in the same hold that stores the account.
  auto created = users::Users.Create(u);
  // Another client took the login since the check above.
  if (!created && created.error().Is(cust_error::IncorrectUserExist)) return Refuse("bad login");
  if (!created) return Fail(created.error());
  return CommandReply::Ack().Then([account = EventAccount(*created)] {
    Publish(event::AddUser, "addUser", "UserInst", account);
  });
}

CommandResult UserUpdate(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto login = r.GetString();
  if (!login || login->empty()) return Refuse("incorrect login");
  auto held = users::Users.Get(users::LowerLogin(*login));
  if (!held) return Refuse("user not found");
  // The first account is not changed, as over the web.
  if (held->ID == 0) return Fail(cust_error::UserCanNotByChanged);
  auto new_login = r.GetString();
  if (!new_login || new_login->empty()) return Refuse("incorrect login");
  UserT u = *held;
  u.Login = users::LowerLogin(*new_login);
  if (users::Users.Get(u.Login)) return Refuse("bad login");
  auto password = r.GetString();
  if (!password) return Refuse("incorrect password");
  ReadAccountFields(r, u);
  u.Password = users::PasswordHash(*password, u.Salt);
  // The new document is stored before the old one goes, and put back on failure.
  auto st = users::Users.Rename(held->Login, u);
  if (!st && st.error().Is(cust_error::IncorrectUserExist)) return Refuse("bad login");
  if (!st) return Fail(st.error());
  return CommandReply::Ack().Then([u] {
    auto stored = users::Users.Get(u.Login);
    Publish(event::UpdateUser, "updateUser", "UserInst", EventAccount(stored ? *stored : u));
  });
}

CommandResult UserRemove(CommandRequest& rq) {
  auto login = rq.fields.GetString();
  if (!login || login->empty()) return Refuse("incorrect login");
  auto held = users::Users.Get(users::LowerLogin(*login));
  if (!held) return Refuse(*login);
  if (held->ID == 0) return Refuse("cant remove this user");
  if (!users::Users.Remove(held->Login)) return Refuse("cant remove this user");
  return CommandReply::Ack().Then(
      [login = *login] { Publish(event::RemoveUser, "removeUser", "login", login); });
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
