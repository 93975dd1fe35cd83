// The steps the data and series commands share before they touch a series: the request is an
// object, the base name and series id are given, the base record exists, its engine is open
// (connected for the socket when it is not), the series is in the base's catalogue.
//
// Each step reports its own failure in the reply (Reject: the code and full text of a catalogue
// error; other errors through FillError with -1) and returns none / false; the reply's "p" is
// then an empty object.
//
// Thread-safety: the steps touch only the registry, the session and the engine, each under its
// own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Velkorn/base.h"
#include "Velkorn/series.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "cust_error/prj_error.h"
#include "web_client_api/json_int.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

// The failure `err` in the reply (-1 when it has no code), with an empty "p".
void Reject(OutPacketT& out, const cust_error::Error& err);

// "p" is an object (BadPacket); the reply's "p" starts as an empty object.
bool RequestIsObject(const InPacketT& in, OutPacketT& out);
// "baseName" as a text (IncorrectBaseName).
std::optional<std::string> BaseNameOf(const InPacketT& in, OutPacketT& out);
// "seriesId" as a decimal text (IncorrectSeriesId).
std::optional<int64_t> SeriesIdOf(const InPacketT& in, OutPacketT& out);
// The base record of `name` in the registry.
std::shared_ptr<velkorn::BaseT> BaseOf(const std::string& name, OutPacketT& out);
// The base's open engine. When it is not open, or `always`, the base is first connected for the
// socket (SessionT::EnsureBase); the engine is then taken from the record again.
std::shared_ptr<velkorn::Velkorn> EngineOf(SessionT& session, const velkorn::BaseT& base,
                                           const std::string& name, OutPacketT& out,
                                           bool always = false);
// The catalogue record of series `id` (IncorrectSeriesId when the catalogue does not hold it).
std::optional<velkorn::SeriesT> SeriesOf(velkorn::Velkorn& db, int64_t id, OutPacketT& out);
// A number the command requires (`key` in "p") as an integer field of [lo, hi] (json_int.h);
// `err` when it is absent, not a number or out of range.
std::optional<int64_t> RequiredInt(const InPacketT& in, const char* key,
                                   const cust_error::Error& err, OutPacketT& out,
                                   int64_t lo = kIntMin, int64_t hi = kIntMax);
// A number the command may take: `absent` when it is not given as a number, `err` when it is out
// of [lo, hi].
std::optional<int64_t> OptionalInt(const InPacketT& in, const char* key, int64_t absent,
                                   const cust_error::Error& err, OutPacketT& out,
                                   int64_t lo = kIntMin, int64_t hi = kIntMax);
// The engine time of the web time `t` in the time mode `mode`, with the nanosecond field `nsKey`
// (optional, read in mode 0 only); `err` when that field or the engine time is out of range.
std::optional<int64_t> EngineTimeOf(const InPacketT& in, int64_t mode, int64_t t, const char* nsKey,
                                    const cust_error::Error& err, OutPacketT& out);

// A base record and its open engine.
struct OpenBaseT {
  std::shared_ptr<velkorn::BaseT> base;
  std::shared_ptr<velkorn::Velkorn> db;
};
// BaseOf, then EngineOf.
std::optional<OpenBaseT> OpenBaseOf(SessionT& session, const std::string& name, OutPacketT& out,
                                    bool always = false);

// What a command on one series resolves first.
struct SeriesRequestT {
  std::string name;
  int64_t id = 0;
  std::shared_ptr<velkorn::BaseT> base;
  std::shared_ptr<velkorn::Velkorn> db;
};
// The opening steps of a command on one series, in this order: RequestIsObject, BaseNameOf,
// SeriesIdOf, BaseOf, EngineOf (with `always`).
std::optional<SeriesRequestT> SeriesRequestOf(const InPacketT& in, OutPacketT& out,
                                              SessionT& session, bool always = false);

}  // namespace korvald::web_client_api
