// The web form of an account (usrT) and of its permission flags, as the user commands reply with
// them and publish them.
//
// usrT:       {"id": <ID>, "login": <text>, "password": "", "name": <text>,
//              "permission": <permission>, "disabled": <bool>}
// permission: {"create_user", "delete_user", "create_series", "delete_series", "create_base",
//              "delete_base", "create_backup", "control_backup", "delete_backup": <bool>,
//              "ip": <text>}
// "password" is always empty: the password hash, the salt and the token never leave the server.
// The flags UrlGet, UrlSet, CreateTask and DeleteTask are not part of the web form. Inside a
// reply's "p" the keys come out in ascending order (packets.h).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "users/user.h"

namespace korvald::web_client_api {

nlohmann::ordered_json PermissionJson(const users::PermissionT& p);
nlohmann::ordered_json UserJson(const users::UserT& u);

}  // namespace korvald::web_client_api
