// InPacketT and OutPacketT: the request and reply packets of the websocket command channel, and
// FillError, the one rule by which an error becomes a reply's code and text.
//
// Wire forms (JSON, one packet per websocket frame):
//   request  {"cmd": <text>, "id": <text>, "p": <any JSON value; handlers require an object>}
//            keys matched exactly first, then ignoring case; unknown keys ignored.
//   reply    {"cmd": <text>, "id": <text>, "p": <object or null>, "code": <int>, "desc": <text>}
//            keys in exactly this order, no indentation; the keys of "p" itself in ascending
//            order, records inside it in their own field order (a record built from a map has
//            its keys in ascending order); "<", ">" and "&" in texts escaped as \u003c, \u003e
//            and \u0026.
// `Param` of a reply is null unless its handler answers with one. It is an insertion-ordered
// object, so the records that handlers put in it keep the order in which their fields were written;
// the encoder sorts only the top level.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cust_error/error.h"

namespace korvald::web_client_api {

struct InPacketT {
  std::string Command;           // "cmd"
  std::string Id;                // "id"
  nlohmann::ordered_json Param;  // "p"
};

struct OutPacketT {
  std::string Command;           // "cmd"
  std::string Id;                // "id"
  nlohmann::ordered_json Param;  // "p": null or an object
  int64_t Code = 0;              // "code": 0 on success
  std::string Description;       // "desc": empty on success
};

// Reports `err` in the reply: a catalogue error sets its code and its full text ("#<code> <text>");
// any other error sets `defaultCode` and the error's text.
void FillError(OutPacketT& out, const cust_error::Error& err, int64_t defaultCode);

}  // namespace korvald::web_client_api
