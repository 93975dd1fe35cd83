// The opening steps the data, base and series commands share before they touch a base or a
// series: the request is an object, the base name and series id are given, the base record
// exists, its engine is open (connected for the socket when it is not), the series is in the
// base's catalogue.
//
// Each step answers with its value or with the refusal the handler passes on (handler_result.h):
// the code and full text of a catalogue error, other errors with -1; the refusal's "p" is an
// empty object.
//
// Thread-safety: the steps touch only the registry, the session and the engine, each under its
// own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Velkorn/base.h"
#include "Velkorn/series.h"
#include "Velkorn/velkorn.h"
#include "cust_error/error.h"
#include "web_client_api/handler_result.h"
#include "web_client_api/json_int.h"
#include "web_client_api/session.h"
#include "web_client_api/web_api_types/packets.h"

namespace korvald::web_client_api {

// "p" is an object (BadPacket).
Checked<void> RequestIsObject(const InPacketT& in);
// "p" is an object (BadPacket) holding "baseName" as a text (IncorrectBaseName).
Checked<std::string> BaseNameOf(const InPacketT& in);
// "seriesId" as a decimal text (IncorrectSeriesId).
Checked<int64_t> SeriesIdOf(const InPacketT& in);
// The base record of `name` in the registry (the registry's error when it has none).
Checked<std::shared_ptr<velkorn::BaseT>> BaseOf(const std::string& name);
// The same, but a name that names no base is IncorrectBaseName, whatever the registry's error.
Checked<std::shared_ptr<velkorn::BaseT>> NamedBase(const std::string& name);
// The base's open engine. When it is not open, or `always`, the base is first connected for the
// socket (SessionT::EnsureBase: held under the socket's key until "disconnectBase" or the
// socket's end); the engine is then taken from the record again (BaseNotOpened when it is closed
// by then).
Checked<std::shared_ptr<velkorn::Velkorn>> EngineOf(SessionT& session, const velkorn::BaseT& base,
                                                    const std::string& name, bool always = false);
// The catalogue record of series `id` (IncorrectSeriesId when the catalogue does not hold it).
Checked<velkorn::SeriesT> SeriesOf(velkorn::Velkorn& db, int64_t id);
// The same series as a read request resolves it once for its reads (Velkorn::FindSeries).
Checked<velkorn::ReadSeriesT> ReadSeriesOf(velkorn::Velkorn& db, int64_t id);
// A number the command requires (`key` in "p") as an integer field of [lo, hi] (json_int.h);
// `err` when it is absent, not a number or out of range.
Checked<int64_t> RequiredInt(const InPacketT& in, const char* key, const cust_error::Error& err,
                             int64_t lo = kIntMin, int64_t hi = kIntMax);
// A number the command may take: `absent` when it is not given as a number, `err` when it is out
// of [lo, hi].
Checked<int64_t> OptionalInt(const InPacketT& in, const char* key, int64_t absent,
                             const cust_error::Error& err, int64_t lo = kIntMin,
                             int64_t hi = kIntMax);
// The engine time of the web time `t` in the time mode `mode`, with the nanosecond field `nsKey`
// (optional, read in mode 0 only); `err` when that field or the engine time is out of range.
Checked<int64_t> EngineTimeOf(const InPacketT& in, int64_t mode, int64_t t, const char* nsKey,
                              const cust_error::Error& err);

// A base record and its open engine.
struct OpenBaseT {
  std::shared_ptr<velkorn::BaseT> base;
  std::shared_ptr<velkorn::Velkorn> db;
};
// BaseOf, then EngineOf.
Checked<OpenBaseT> OpenBaseOf(SessionT& session, const std::string& name, bool always = false);
// The base of a series command: NamedBase, then EngineOf with `always` (the socket holds it).
Checked<OpenBaseT> HeldBaseOf(SessionT& session, const std::string& name);

// What a command on one series resolves first.
struct SeriesRequestT {
  std::string name;
  int64_t id = 0;
  std::shared_ptr<velkorn::BaseT> base;
  std::shared_ptr<velkorn::Velkorn> db;
};
// The opening steps of a command on one series, in this order: BaseNameOf, SeriesIdOf, BaseOf,
// EngineOf (with `always`).
Checked<SeriesRequestT> SeriesRequestOf(const InPacketT& in, SessionT& session,
                                        bool always = false);

// The base record as a reply carries it: a copy taken under the record's lock.
nlohmann::ordered_json BaseRecordJson(velkorn::BaseT& base);

}  // namespace korvald::web_client_api
