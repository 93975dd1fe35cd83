#include "web_client_api/web_api.h"

namespace korvald::web_client_api {

std::string MainVersion;

void Start() {}
void Stop() {}

}  // namespace korvald::web_client_api
