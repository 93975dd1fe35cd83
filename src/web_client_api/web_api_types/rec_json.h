// The web forms of the rows a read returns: RecWebT (one row: time split into the web's time unit
// and its remainder, the typed value, the quality number) and RecWitchWebCP (a range result with
// the record pointers at both ends), as nlohmann::ordered_json values for a reply's "p"; and
// RangeBody, the JSON document of an engine range result as the HTTP range query sends it.
//
// JSON forms:
//   RecWebT        {"NsOfTime": <int>, "Q": <uint32>, "Time": <int>, "Value": <value>}
//   RecWitchWebCP  {"EndCP": <text>, "HasContinuation": <bool>, "Recs": [RecWebT...],
//                   "StartCP": <text>}
//   (reply objects keep their keys in ascending order, see packets.h)
// A value is written as a boolean, number or text as such; the 8 stored value bytes as a list of
// eight numbers; a byte string as standard base64 text; no value as null. A floating-point value
// that JSON cannot carry (NaN, infinities) stays a floating-point number here, so that encoding
// the reply fails and the client gets the bad-packet reply instead of a wrong number.
//   RangeBody      {"Recs":[...]|null,"StartCP":"..","EndCP":"..","HasContinuation":b}
//                  (velkorn::RecWitchCP::ToJSON); empty when a row cannot be written as JSON.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Velkorn/rec.h"

namespace korvald::web_client_api {

struct RecWebT {
  int64_t Time = 0;
  int32_t NsOfTime = 0;
  velkorn::ValueT Value;
  uint32_t Q = 0;  // the 4 quality bytes read as a big-endian number
};

struct RecWitchWebCP {
  std::vector<RecWebT> Recs;
  std::string StartCP;
  std::string EndCP;
  bool HasContinuation = false;
};

// The 4 quality bytes of a row as one big-endian number.
uint32_t QualityNumber(const std::array<uint8_t, 4>& q);

nlohmann::ordered_json ValueJson(const velkorn::ValueT& value);
nlohmann::ordered_json ToJson(const RecWebT& rec);
nlohmann::ordered_json ToJson(const RecWitchWebCP& result);

// The body of the HTTP range query for `result`: its JSON document, or "" when a row's value
// cannot be written as JSON.
std::string RangeBody(const velkorn::RecWitchCP& result);

}  // namespace korvald::web_client_api
