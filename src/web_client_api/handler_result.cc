/*
 * Builds refusals from errors and turns a handler's result into the reply packet; Refusal reuses
 * FillError's code-and-text rule by filling a scratch packet.
 */
#include "web_client_api/handler_result.h"

namespace korvald::web_client_api {

RefusalT Refusal(const cust_error::Error& err, int64_t defaultCode) {
  OutPacketT reply;
  FillError(reply, err, defaultCode);
  return RefusalT{reply.Code, std::move(reply.Description)};
}

OutPacketT ReplyTo(const InPacketT& in, HandlerResult result) {
  OutPacketT out;
  out.Command = in.Command;
  out.Id = in.Id;
  if (result) {
    out.Param = std::move(*result);
  } else {
    out.Code = result.error().Code;
    out.Description = std::move(result.error().Description);
    out.Param = std::move(result.error().Param);
  }
  return out;
}

}  // namespace korvald::web_client_api
