// Reading the "p" object of the task and schedule commands, and their failure reply.
//
// Values are read by exact key (numbers: json_int.h). A value of another JSON type than the one
// asked for counts as absent (std::nullopt).
//
// Thread-safety: pure functions over the values given.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cust_error/error.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

std::optional<std::string> TextOf(const nlohmann::ordered_json& obj, const char* key);
std::optional<bool> FlagOf(const nlohmann::ordered_json& obj, const char* key);
// The object under `key`, or nullptr.
const nlohmann::ordered_json* ObjectOf(const nlohmann::ordered_json& obj, const char* key);

// Reports `err` with the default code -1 of these commands (an empty "p" stays) and returns
// false, the handler's result.
bool TaskRefuse(OutPacketT& out, const cust_error::Error& err);

// The checks of the commands whose request names an "id": "p" an object (BadPacket), "id" a
// number in the 64-bit range (IncorrectParamTaskId). On failure the reply is filled and the result
// is empty.
std::optional<int64_t> RequestId(const nlohmann::ordered_json& p, OutPacketT& out);

}  // namespace korvald::web_client_api
