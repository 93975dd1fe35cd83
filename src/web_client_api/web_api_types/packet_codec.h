// The wire codec of the websocket command channel (forms in packets.h).
//
// DecodeInPacket: the frame must be a JSON object; its keys are matched to "cmd", "id" and "p"
// exactly, else ignoring ASCII case, in document order (a later match replaces an earlier one);
// other keys are ignored. "cmd" and "id" must be texts (null leaves them empty). A frame nested
// deeper than util::kMaxDocDepth (128) levels, or holding more than kMaxFrameValues values (every
// scalar, object and list counts), is refused before any tree beyond the bound is built
// (Velkorn/Util/bounded_doc.h), like a frame that is no JSON.
// EncodeOutPacket: {"cmd","id","p","code","desc"} in this order, no blanks, nested objects in
// ascending key order, numbers in their shortest round-trip form, invalid UTF-8 replaced by
// U+FFFD, "<", ">", "&" escaped. A NaN or infinity anywhere in "p" fails the encoding.
// ToEventPayload: the same packet as the event bus carries it (kept key order).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cust_error/error.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

// A tree takes some 16 to 80 bytes a value beside its text, and a frame may be 16 MiB: this keeps
// the tree of one frame near 100 MiB, far above what any command takes (a tag group's members
// are the longest list).
inline constexpr size_t kMaxFrameValues = size_t{1} << 20;

cust_error::Result<InPacketT> DecodeInPacket(std::string_view frame);
cust_error::Result<std::string> EncodeOutPacket(const OutPacketT& out);
// The JSON text of any value in the reply form (the same rules as the packet's "p").
cust_error::Result<std::string> EncodeJson(const nlohmann::ordered_json& value);
nlohmann::ordered_json ToEventPayload(const OutPacketT& out);

}  // namespace korvald::web_client_api
