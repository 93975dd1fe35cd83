#include "web_client_api/commands.h"

namespace korvald::web_client_api {

void RegisterTaskCommands(HandlerMap& handlers) { (void)handlers; }

}  // namespace korvald::web_client_api
