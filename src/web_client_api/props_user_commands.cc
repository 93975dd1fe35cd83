// The property and account commands of the websocket channel (props_update.h,
// user_commands.h).
#include "web_client_api/commands.h"
#include "web_client_api/props_update.h"
#include "web_client_api/user_commands.h"

namespace korvald::web_client_api {

void RegisterPropsUserCommands(HandlerMap& handlers) {
  handlers["updateProps"] = updateProps;
  handlers["getUserList"] = getUserList;
  handlers["getUser"] = getUser;
  handlers["addUser"] = addUser;
  handlers["updateUser"] = updateUser;
  handlers["removeUser"] = removeUser;
}

}  // namespace korvald::web_client_api
