#include "web_client_api/commands.h"

namespace korvald::web_client_api {

void RegisterGroupCommands(HandlerMap& handlers) { (void)handlers; }

}  // namespace korvald::web_client_api
