// The values a websocket command reads from its request's "p", and the conversion of row times
// between the web client's units and the engine's.
//
// A value counts only with the JSON type the command expects: a text is a JSON string, a number a
// JSON number (integers arrive as 64-bit floats), a flag a JSON boolean; a key with a value of
// another type reads as absent. Integer parameters take a number's integer part (json_int.h).
//
// Time modes (a series' view_time_mod): 0 is milliseconds with a nanosecond remainder on the web
// side (engine time = t * 1000000 + ns; sent back as time / 1000000 and time % 1000000, both
// truncated toward zero); any other mode is the engine's own unit. A web time whose engine time
// leaves the signed 64-bit range has none.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Velkorn/rec.h"
#include "web_client_api/web_api_types/rec_json.h"

namespace korvald::web_client_api {

// `p[key]` when it is a JSON string / number / boolean / object; none otherwise (also when `p`
// is not an object).
std::optional<std::string> TextParam(const nlohmann::ordered_json& p, const char* key);
bool IsNumberParam(const nlohmann::ordered_json& p, const char* key);
std::optional<bool> FlagParam(const nlohmann::ordered_json& p, const char* key);
const nlohmann::ordered_json* ObjectParam(const nlohmann::ordered_json& p, const char* key);

// A decimal integer text ("12", "-3", "+7"), wholly consumed and in range; none otherwise.
std::optional<int64_t> ParseDecimal(const std::string& text);

// The engine time of a web time `t` (and its nanosecond field `ns`, used in mode 0 only); none
// when it leaves the 64-bit range.
std::optional<int64_t> EngineTime(int64_t viewTimeMod, int64_t t, int64_t ns = 0);

// A range result in the web's time units; the engine's rows are left as they are.
RecWitchWebCP adjustTime(const velkorn::RecWitchCP& res, int64_t viewTimeMod);
// One engine row in the web's time units.
RecWebT WebRec(const velkorn::RecT& rec, int64_t viewTimeMod);

}  // namespace korvald::web_client_api
