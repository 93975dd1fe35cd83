#include "web_client_api/query_api.h"

#include <algorithm>

namespace korvald::web_client_api {

QueryReplyT Api(const std::string& command, const QueryT& query) {
  (void)query;
  std::string cmd = command;
  std::transform(cmd.begin(), cmd.end(), cmd.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The range and boundary queries are not served yet.
  return {};
}

}  // namespace korvald::web_client_api
