// What a websocket command handler answers, and the reply made of it.
//
// A handler answers with a HandlerResult: on success the reply's "p", on failure the refusal to
// send in its place (its "code", "desc" and "p"; a refusal's "p" is an empty object unless set
// otherwise). ReplyTo turns either into the reply packet, so every handler's reply is made in one
// place. The steps a handler takes before its work answer with a Checked<T> of the same refusal,
// which the handler passes on (Refused) when the step fails.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "cust_error/error.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

// A command's failure as its reply shows it.
struct RefusalT {
  int64_t Code = -1;                                                // "code"
  std::string Description;                                          // "desc"
  nlohmann::ordered_json Param = nlohmann::ordered_json::object();  // "p"
};

template <typename T>
using Checked = tl::expected<T, RefusalT>;
using HandlerResult = Checked<nlohmann::ordered_json>;

// `err` as a refusal with an empty "p": a catalogue error with its code and full text, any other
// error with `defaultCode` and its text (the rule of FillError).
RefusalT Refusal(const cust_error::Error& err, int64_t defaultCode = -1);

inline tl::unexpected<RefusalT> Refuse(RefusalT refusal) {
  return tl::unexpected<RefusalT>(std::move(refusal));
}
inline tl::unexpected<RefusalT> Refuse(const cust_error::Error& err, int64_t defaultCode = -1) {
  return Refuse(Refusal(err, defaultCode));
}

// The refusal of a step that failed, passed on.
template <typename T>
tl::unexpected<RefusalT> Refused(Checked<T>& step) {
  return Refuse(std::move(step.error()));
}

// The reply to `in`: its "cmd" and "id", then the handler's "p" with code 0 and an empty "desc",
// or the refusal's "code", "desc" and "p".
OutPacketT ReplyTo(const InPacketT& in, HandlerResult result);

}  // namespace korvald::web_client_api
