// The steps every series command shares: the base named by "baseName" in the registry, held for
// the socket (SessionT::EnsureBase: connected under the socket's key on first use and kept until
// "disconnectBase" or the socket's end), and the base record for a reply.
//
// Each step that fails has already written its error into the reply (with an empty "p") and
// returns none; the caller then returns false.
//
// Thread-safety: call from a handler; the registry, the session and the base record serialise
// themselves.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Velkorn/base.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api::series_cmd {

// Writes `err` into the reply with the default code -1 and an empty "p"; returns false.
bool Refuse(OutPacketT& out, const cust_error::Error& err, int64_t defaultCode = -1);

// "p" must be an object (BadPacket) holding the text "baseName" (IncorrectBaseName).
std::optional<std::string> BaseName(const nlohmann::ordered_json& p, OutPacketT& out);

// The registry's record of `name`; a name that names no base is IncorrectBaseName, whatever the
// registry's own error.
std::shared_ptr<velkorn::BaseT> FindBase(const std::string& name, OutPacketT& out);

// Holds the base for the socket and returns its open engine; a base that cannot be connected is
// reported with the registry's error (default code -1).
std::shared_ptr<velkorn::Velkorn> HoldBase(SessionT& session, velkorn::BaseT& base,
                                           const std::string& name, OutPacketT& out);

// The base record as a reply carries it: a copy taken under the record's lock.
nlohmann::ordered_json BaseRecordJson(velkorn::BaseT& base);

}  // namespace korvald::web_client_api::series_cmd
