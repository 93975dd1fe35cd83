// The query endpoints GET /api/<command> ("getrange", "getboundary", any letter case): the rows
// of a series' time window, thinned to the requested resolution, and a series' boundaries, as
// JSON. Any other command gets an empty body; a failure is answered with its text alone.
//
// Query keys (first values):
//   uid       a live session uid (uid_store.h) whose account exists, is enabled and has UrlGet;
//             otherwise "#13006 permission denied", before any base is looked up or opened.
//   baseName  the base; one leading and one trailing double quote are dropped; missing = "".
//             Unknown: "#10001 base not found". A base that is not open is connected under the
//             sessionless key -1 for the request and disconnected before Api returns, so a base
//             only this request opened is closed again.
//   serId     decimal integer (optional sign); missing: "incorrect serial id", unparsable: the
//             number parser's text.
//   getrange: timeMin, timeMax, dpi, in this order, read like serId (missing: "incorrect min",
//             "incorrect max", "incorrect dpi"; a negative dpi "incorrect dpi" too); a series
//             unknown to the catalogue gives
//             "incorrect serial id". Reply: the thinned range read's result as
//             {"Recs":[...]|null,"StartCP":"..","EndCP":"..","HasContinuation":b}, or an empty
//             body when a row cannot be written as JSON; a failed read gives its text.
//   getboundary: a series without a block index gets an empty body; otherwise
//             {"Min":<int>,"Max":<int>,"Count":<rows>,"Size":"<blocks x block size, readable>",
//              "StartCP":"<first block, row 0>","EndCP":"<pointer of the newest row>"}
//             in exactly this key order.
//
// Thread-safety: any thread (run it on the blocking pool: it opens bases and reads blocks).
#pragma once

#include <string>

#include "web_client_api/login.h"

namespace korvald::web_client_api {

struct QueryReplyT {
  std::string body;
  bool json = false;  // the reply carries "Content-Type: application/json"
};

QueryReplyT Api(const std::string& command, const QueryT& query);

}  // namespace korvald::web_client_api
