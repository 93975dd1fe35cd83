// RunBlocking of the runtime (service/blocking.h), under this package's name.
#pragma once

#include "service/blocking.h"

namespace korvald::web_client_api {

using service::RunBlocking;

}  // namespace korvald::web_client_api
