// The account commands of the websocket channel, over the account registry `users::Users`:
//   "getUserList" -> {"UserList": {<login>: usrT, ...}}     "getUser" {"login"} -> {"UserInst"}
//   "addUser" {"login", "password", "name", "disabled", "permission"} -> {"UserInst"}
//   "updateUser" {"login", "UserInst": {"login", "password", "name", "disabled", "permission"}}
//                -> {"UserInst"}
//   "removeUser" {"login"} -> {"login": the stored login}
// usrT is the web form of user_json.h: it never carries the password hash, the salt or the
// token. Logins are lower-cased before they are looked up or stored. The account of ID 0 can be
// neither changed nor removed. A rename stores the new account before the old one goes, so a
// failure leaves the registry as it was.
//
// Thread-safety: handlers run beside each other and the TCP API; the registry's lock serialises
// the changes, and the new account's ID is chosen and LastID raised in one hold of it.
#pragma once

#include "web_client_api/commands.h"

namespace korvald::web_client_api {

HandlerResult getUserList(const InPacketT& in, SessionT& session);
HandlerResult getUser(const InPacketT& in, SessionT& session);
HandlerResult addUser(const InPacketT& in, SessionT& session);
HandlerResult updateUser(const InPacketT& in, SessionT& session);
HandlerResult removeUser(const InPacketT& in, SessionT& session);

}  // namespace korvald::web_client_api
