// Reading the values of a websocket request's "p" as the property, user and series commands
// take them: texts must be JSON strings and flags JSON booleans (numbers: json_int.h). A value of
// another JSON type, or an absent key, reads as none.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvald::web_client_api::params {

// The member `key` of `obj`, or null when `obj` is not an object or has no such member.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view key);

std::optional<std::string> Text(const nlohmann::ordered_json* v);
std::optional<bool> Bool(const nlohmann::ordered_json* v);
// The member if it is an object.
const nlohmann::ordered_json* Object(const nlohmann::ordered_json* v);

// A decimal integer text (an optional sign and digits only, within the signed 64-bit range).
std::optional<int64_t> DecimalId(std::string_view text);

}  // namespace korvald::web_client_api::params
