#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

void FillError(OutPacketT& out, const cust_error::Error& err, int64_t defaultCode) {
  out.Code = err.Prj() != nullptr ? err.Code() : defaultCode;
  out.Description = err.Message();
}

}  // namespace korvald::web_client_api
