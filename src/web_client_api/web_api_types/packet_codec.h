// The wire codec of the websocket command channel (forms in packets.h).
//
// DecodeInPacket: the frame must be a JSON object; its keys are matched to "cmd", "id" and "p"
// exactly, else ignoring ASCII case, in document order (a later match replaces an earlier one);
// other keys are ignored. "cmd" and "id" must be texts (null leaves them empty).
// EncodeOutPacket: {"cmd","id","p","code","desc"} in this order, no blanks, nested objects in
// ascending key order, numbers in their shortest round-trip form, invalid UTF-8 replaced by
// U+FFFD, "<", ">", "&" escaped. A NaN or infinity anywhere in "p" fails the encoding.
// ToEventPayload: the same packet as the event bus carries it (kept key order).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cust_error/error.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

cust_error::Result<InPacketT> DecodeInPacket(std::string_view frame);
cust_error::Result<std::string> EncodeOutPacket(const OutPacketT& out);
// The JSON text of any value in the reply form (the same rules as the packet's "p").
cust_error::Result<std::string> EncodeJson(const nlohmann::ordered_json& value);
nlohmann::ordered_json ToEventPayload(const OutPacketT& out);

}  // namespace korvald::web_client_api
