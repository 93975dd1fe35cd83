// The query endpoints GET /api/<command> ("getrange", "getboundary", any letter case): the rows
// of a series' time window, thinned to the requested resolution, and a series' boundaries, as
// JSON. Any other command gets an empty body; a failure is answered with its text alone.
//
// Thread-safety: any thread (run it on the blocking pool); a base it had to open is closed again
// when the reply is made.
#pragma once

#include <string>

#include "web_client_api/login.h"

namespace korvald::web_client_api {

struct QueryReplyT {
  std::string body;
  bool json = false;  // the reply carries "Content-Type: application/json"
};

QueryReplyT Api(const std::string& command, const QueryT& query);

}  // namespace korvald::web_client_api
