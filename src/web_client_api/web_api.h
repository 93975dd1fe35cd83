// The web client API: HTTP login, information and query endpoints, the static web client and the
// websocket channel, on the configured web address and port (default 7779).
//
// Not served in this build yet: Start returns at once without listening.
#pragma once

#include <string>

namespace korvald::web_client_api {

extern std::string MainVersion;

void Start();
// Stops taking requests and closes the websocket sessions.
void Stop();

}  // namespace korvald::web_client_api
