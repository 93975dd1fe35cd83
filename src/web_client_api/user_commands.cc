/*
 * Handles the websocket account commands by checking the request's "p", reading or changing the
 * account registry users::Users, and answering with an account's web form or a catalogue refusal.
 * Each handler first demands an object "p", lower-cases the requested login through RequestLogin,
 * and looks the account up before acting. addUser and updateUser fill a whole UserT copy from the
 * request, with ReadPermission mapping the flag keys through kFlags, and write it only once every
 * check has passed, so a refused request leaves the registry untouched. Failures of Create, Rename
 * and Set are mapped to the same codes as the earlier checks, or reported with kDefaultCode.
 */
#include "web_client_api/user_commands.h"

#include <array>
#include <string>
#include <utility>

#include "cust_error/catalogue.h"
#include "users/logins.h"
#include "web_client_api/props_params.h"
#include "web_client_api/web_api_types/user_json.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;
using users::PermissionT;
using users::UserT;

// The default code of failures that carry no catalogue code.
constexpr int64_t kDefaultCode = 11000;

// The flags of the web form, by key.
constexpr std::array<std::pair<const char*, bool PermissionT::*>, 9> kFlags{{
    {"create_user", &PermissionT::CreateUser},
    {"delete_user", &PermissionT::DeleteUser},
    {"create_series", &PermissionT::CreateSeries},
    {"delete_series", &PermissionT::DeleteSeries},
    {"create_base", &PermissionT::CreateBase},
    {"delete_base", &PermissionT::DeleteBase},
    {"create_backup", &PermissionT::CreateBackup},
    {"control_backup", &PermissionT::ControlBackup},
    {"delete_backup", &PermissionT::DeleteBackup},
}};

// Sets from `obj` each flag and "ip" that is present; a present key of the wrong type is false.
bool ReadPermission(const json& obj, PermissionT& p) {
  // Each present key writes its flag through the member pointer, and an absent key leaves that
  // flag as it was. On false, the flags read before the bad key are already written to p; both
  // callers then refuse and drop their copy.
  for (const auto& [key, flag] : kFlags) {
    const json* v = params::Member(obj, key);
    if (v == nullptr) continue;
    auto b = params::Bool(v);
    if (!b) return false;
    p.*flag = *b;
  }
  if (const json* v = params::Member(obj, "ip"); v != nullptr) {
    auto ip = params::Text(v);
    if (!ip) return false;
    p.Ip = std::move(*ip);
  }
  return true;
}

// The account named by the request's "login", lower-cased.
std::optional<std::string> RequestLogin(const json& p) {
  // When params::Text yields nothing, nullopt is returned, and every caller turns that into
  // IncorrectParamLogin.
  auto login = params::Text(params::Member(p, "login"));
  if (!login) return std::nullopt;
  return users::LowerLogin(*login);
}

}  // namespace

HandlerResult getUserList(const InPacketT& /*in*/, SessionT& /*session*/) {
  json list = json::object();
  for (const auto& [login, u] : users::Users.GetLogins()) list[login] = UserJson(u);
  return json{{"UserList", std::move(list)}};
}

HandlerResult getUser(const InPacketT& in, SessionT& /*session*/) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket);
  auto login = RequestLogin(in.Param);
  if (!login) return Refuse(cust_error::IncorrectParamLogin);
  auto u = users::Users.Get(*login);
  if (!u) return Refuse(cust_error::IncorrectUserNotFound);
  return json{{"UserInst", UserJson(*u)}};
}

HandlerResult addUser(const InPacketT& in, SessionT& /*session*/) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket);
  auto login = RequestLogin(p);
  if (!login) return Refuse(cust_error::IncorrectParamLogin);
  // The check comes after lowering, so an empty text gets IncorrectLoginLength, while
  // IncorrectParamLogin is kept for a login that params::Text rejects.
  if (login->empty()) return Refuse(cust_error::IncorrectLoginLength);
  // This early refusal of a taken login is repeated by Create under the registry's lock, below.
  if (users::Users.Get(*login)) return Refuse(cust_error::IncorrectLogin);
  auto password = params::Text(params::Member(p, "password"));
  if (!password) return Refuse(cust_error::IncorrectPassword);

  UserT u;
  u.Login = *login;
  // Disabled falls back to false and Name to empty when params yields nothing for the key.
  u.Disabled = params::Bool(params::Member(p, "disabled")).value_or(false);
  u.Name = params::Text(params::Member(p, "name")).value_or("");
  // The salt is made first because PasswordHash needs it; updateUser later rehashes a new password
  // with this same stored salt.
  u.Salt = users::NewSalt();
  u.Password = users::PasswordHash(*password, u.Salt);
  if (const json* perm = params::Object(params::Member(p, "permission")); perm != nullptr) {
    // Ip is set before ReadPermission, so a permission object without "ip" gives Ip "*". Without
    // any "permission" object, Ip keeps UserT's default.
    u.Permission.Ip = "*";
    if (!ReadPermission(*perm, u.Permission)) return Refuse(cust_error::IncorrectAccesDenied);
  }
  // The ID is chosen, the account stored and LastID raised in one hold of the registry's lock.
  auto created = users::Users.Create(std::move(u));
  // Another client took the login since the check above.
  if (!created && created.error().Is(cust_error::IncorrectUserExist)) {
    return Refuse(cust_error::IncorrectLogin);
  }
  // For any other failure, a catalogue error keeps its own code and any other error gets
  // kDefaultCode, 11000.
  if (!created) return Refuse(created.error(), kDefaultCode);
  // The reply shows the account as Create returned it, including the ID it chose.
  return json{{"UserInst", UserJson(*created)}};
}

HandlerResult updateUser(const InPacketT& in, SessionT& /*session*/) {
  const json& p = in.Param;
  if (!p.is_object()) return Refuse(cust_error::BadPacket);
  auto login = RequestLogin(p);
  if (!login) return Refuse(cust_error::IncorrectParamLogin);
  auto held = users::Users.Get(*login);
  if (!held) return Refuse(cust_error::IncorrectUserNotFound);
  // The account of ID 0 is refused before anything in "UserInst" is read.
  if (held->ID == 0) return Refuse(cust_error::UserCanNotByChanged);

  // The handler works on a copy because held must stay the old account: it is needed to detect a
  // login change and to name the old key for Rename.
  UserT u = *held;
  // kFlags has no keys for these two flags, so every successful update stores both as false,
  // whatever they held before.
  u.Permission.CreateTask = false;
  u.Permission.DeleteTask = false;
  const json* inst = params::Object(params::Member(p, "UserInst"));
  if (inst == nullptr) return Refuse(cust_error::IncorrectUserInst);
  // A new login is lowered like the request login, and only a different one must be free. For
  // example, renaming "bob" to "BOB" lowers to "bob", which equals held->Login, so no clash test
  // runs and the Set path is taken.
  if (auto new_login = params::Text(params::Member(*inst, "login")); new_login) {
    if (new_login->empty()) return Refuse(cust_error::IncorrectLoginLength);
    u.Login = users::LowerLogin(*new_login);
    if (u.Login != held->Login && users::Users.Get(u.Login)) {
      return Refuse(cust_error::IncorrectLogin);
    }
  }
  if (auto password = params::Text(params::Member(*inst, "password")); password) {
    // The new password is hashed with the account's existing salt; the salt itself is never
    // changed here.
    u.Password = users::PasswordHash(*password, u.Salt);
  }
  if (auto disabled = params::Bool(params::Member(*inst, "disabled")); disabled) {
    u.Disabled = *disabled;
  }
  if (auto name = params::Text(params::Member(*inst, "name")); name) u.Name = std::move(*name);
  if (const json* perm = params::Object(params::Member(*inst, "permission")); perm != nullptr) {
    // Flags not named in the object keep their stored values, whereas addUser starts from a
    // default permission.
    if (!ReadPermission(*perm, u.Permission)) return Refuse(cust_error::IncorrectAccesDenied);
  }

  // A changed login goes through Rename, which moves the account to its new key; an unchanged
  // login is written in place with Set.
  if (u.Login != held->Login) {
    // The new document is stored before the old one goes; on failure the registry is unchanged.
    auto st = users::Users.Rename(held->Login, u);
    if (!st) {
      if (st.error().Is(cust_error::IncorrectUserExist)) {
        return Refuse(cust_error::IncorrectLogin);
      }
      if (st.error().Is(cust_error::IncorrectUserNotFound)) {
        // Here the old account vanished between Get and Rename, and the handler reports that as
        // IncorrectAccesDenied.
        return Refuse(cust_error::IncorrectAccesDenied);
      }
      return Refuse(st.error(), kDefaultCode);
    }
  } else if (auto st = users::Users.Set(u); !st) {
    return Refuse(st.error(), kDefaultCode);
  }
  // The account is read back so that the reply shows what the registry holds; if it is already
  // gone, the written copy u is shown instead.
  auto stored = users::Users.Get(u.Login);
  return json{{"UserInst", UserJson(stored ? *stored : u)}};
}

HandlerResult removeUser(const InPacketT& in, SessionT& /*session*/) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket);
  auto login = RequestLogin(in.Param);
  if (!login) return Refuse(cust_error::IncorrectParamLogin);
  auto held = users::Users.Get(*login);
  // An unknown login is refused with IncorrectParamLogin.
  if (!held) return Refuse(cust_error::IncorrectParamLogin);
  // The || short-circuits, so Remove is never called for ID 0. A Remove that returns false gets
  // the same refusal.
  if (held->ID == 0 || !users::Users.Remove(held->Login)) {
    return Refuse(cust_error::ErrorCantRemoveUser);
  }
  // The reply echoes the stored, lower-case login rather than the text the client sent.
  return json{{"login", held->Login}};
}

}  // namespace korvald::web_client_api
