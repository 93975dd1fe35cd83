// Reading the "p" object of the task and schedule commands.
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

#include "web_client_api/handler_result.h"

namespace korvald::web_client_api {

std::optional<std::string> TextOf(const nlohmann::ordered_json& obj, const char* key);
std::optional<bool> FlagOf(const nlohmann::ordered_json& obj, const char* key);
// The object under `key`, or nullptr.
const nlohmann::ordered_json* ObjectOf(const nlohmann::ordered_json& obj, const char* key);

// The checks of the commands whose request names an "id": "p" an object (BadPacket), "id" a
// number in the 64-bit range (IncorrectParamTaskId).
Checked<int64_t> RequestId(const nlohmann::ordered_json& p);

}  // namespace korvald::web_client_api
