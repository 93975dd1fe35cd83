// The read commands: each resolves its base, engine and series (data_target.h), converts the
// request's times by the series' time mode and calls one engine read.
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/len_readable.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "web_client_api/data_handlers.h"
#include "web_client_api/data_params.h"
#include "web_client_api/data_target.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;
using velkorn::RecordPointerT;

// Engine nanoseconds per web millisecond in time mode 0; getBoundary divides Min and Max by it.
constexpr int64_t kNsPerMs = 1000000;

// The cancellation of a range read: the socket's, with the read time-out from now.
velkorn::ReadCancel ReadScope(const SessionT& session) {
  // Starts from a copy of the socket's context, so a socket stop still cancels the read; only the
  // deadline is set here.
  velkorn::ReadCancel c = session.Ctx();
  const auto timeout =
      std::chrono::duration_cast<velkorn::ReadClock::duration>(config::Cfg.DTimeout());
  const auto now = velkorn::ReadClock::now();
  // A time-out of zero or less puts the deadline at now, so it has already passed when the read
  // begins.
  if (timeout.count() <= 0) {
    c.deadline = now;
  } else if (velkorn::ReadClock::time_point::max() - now <= timeout) {
    c.deadline = velkorn::ReadClock::time_point::max();
  } else {
    c.deadline = now + timeout;
  }
  return c;
}

Checked<RecordPointerT> PointerOf(const InPacketT& in) {
  auto text = TextParam(in.Param, "cp");
  // Both a missing "cp" and a non-text "cp" give IncorrectParamCP; a text that fails to decode
  // passes on the decoder's own error.
  if (!text) return Refuse(cust_error::IncorrectParamCP);
  RecordPointerT p;
  if (auto st = p.Decode(*text); !st) return Refuse(st.error());
  return p;
}

// "direct": a number of one byte (the engine takes only forward and backward), else forward.
Checked<int> DirectionOf(const InPacketT& in) {
  // An absent or non-number "direct" gives velkorn::toMax. A number outside 0..255 gives
  // DataIncorrectDirection, and a fraction such as 1.7 is read by its integer part.
  auto n =
      OptionalInt(in, "direct", velkorn::toMax, cust_error::DataIncorrectDirection, 0, UINT8_MAX);
  if (!n) return Refused(n);
  return static_cast<int>(*n);
}

// "limit": a number, else 0 (which the engine refuses).
Checked<int64_t> LimitOf(const InPacketT& in) {
  return OptionalInt(in, "limit", 0, cust_error::DataIncorrectLimit);
}

// A decoded pointer of a client, before a read uses it. It names the rows of its own series:
// "seriesId" must be that series, whose type decodes them; then it is checked against the data
// of the engine.
Checked<void> UsablePointer(velkorn::Velkorn& db, const RecordPointerT& p, int64_t id) {
  // The id is compared before the engine check, so a valid pointer into another series is refused
  // as DataIncorrectCP rather than read against the wrong type.
  if (p.Id != id) return Refuse(cust_error::DataIncorrectCP);
  if (auto st = db.CheckPointer(p); !st) return Refuse(st.error());
  return {};
}

// The range result as the reply's "Data"; the rows go back to the pool.
HandlerResult RangeReply(cust_error::Result<velkorn::RecWitchCP> res, int64_t viewTimeMod) {
  if (!res) return Refuse(res.error());
  // The reply copies the rows into web form before they are moved back to the pool. Returning them
  // first would leave nothing to convert.
  json reply = {{"Data", ToJson(adjustTime(*res, viewTimeMod))}};
  if (res->Recs) velkorn::PutRecs(std::move(*res->Recs));
  return reply;
}

}  // namespace

HandlerResult getValue(const InPacketT& in, SessionT& session) {
  // Steps run in a fixed order, and the first failing one decides the error. The sequence is base
  // and series id, then "time", then the series, then the engine time.
  auto req = SeriesRequestOf(in, session);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto time = RequiredInt(in, "time", cust_error::IncorrectParamTime);
  if (!time) return Refused(time);
  auto series = ReadSeriesOf(*db, id);
  if (!series) return Refused(series);
  // No nanosecond key is given, so in mode 0 the engine time is time * 1000000 with no remainder.
  auto at = EngineTimeOf(in, series->viewTimeMod, *time, nullptr, cust_error::IncorrectParamTime);
  if (!at) return Refused(at);
  auto rec = db->GetValueAtTime(*series, *at, db->Converter().GetConverter(series->type), false);
  if (!rec) return Refuse(rec.error());
  return json{{"Data", ToJson(WebRec(*rec, series->viewTimeMod))}};
}

HandlerResult getRange(const InPacketT& in, SessionT& session) {
  // The deadline is fixed before any resolution step, so time spent opening the base counts
  // against the read time-out.
  const velkorn::ReadCancel cancel = ReadScope(session);
  auto req = SeriesRequestOf(in, session);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin);
  if (!min) return Refused(min);
  // An absent "dpi" reads as 0. A value outside the integer range gives the engine's InvalidDpi
  // error.
  auto dpi = OptionalInt(in, "dpi", 0, velkorn::InvalidDpi());
  if (!dpi) return Refused(dpi);
  // A negative density thins nothing: a malformed request, refused before the engine is asked.
  if (*dpi < 0) return Refuse(cust_error::BadPacket);
  // A missing or non-boolean "outerRange" reads as false.
  const bool outer = FlagParam(in.Param, "outerRange").value_or(false);
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax);
  if (!max) return Refused(max);
  auto series = ReadSeriesOf(*db, id);
  if (!series) return Refused(series);
  // The series' mode is read once and used for both bounds and for the reply's row times.
  const int64_t mode = series->viewTimeMod;
  auto from = EngineTimeOf(in, mode, *min, nullptr, cust_error::IncorrectParamTimeMin);
  if (!from) return Refused(from);
  auto to = EngineTimeOf(in, mode, *max, nullptr, cust_error::IncorrectParamTimeMax);
  if (!to) return Refused(to);
  return RangeReply(db->GetRange(*series, *from, *to, db->Converter().GetConverter(series->type),
                                 *dpi, outer, cancel),
                    mode);
}

HandlerResult getBoundary(const InPacketT& in, SessionT& session) {
  auto req = SeriesRequestOf(in, session);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  // Only the extent is looked up, not the read series. A series without one is SeriesNotFound
  // here, where other reads say IncorrectSeriesId.
  auto index = db->SeriesExtent(id);
  if (!index) return Refuse(cust_error::SeriesNotFound);
  const velkorn::Velkorn::SeriesExtentT& d = *index;
  // The end pointer is the engine's pointer at the extent's last time. The start pointer is built
  // by hand from the first block offset and row 0.
  auto end = db->GetCP(id, d.Max);
  if (!end) return Refuse(end.error());
  RecordPointerT start;
  start.Id = id;
  start.Offset = d.S;
  start.Row = 0;
  int64_t min = d.Min;
  int64_t max = d.Max;
  // The nested optional is flattened, so a failed lookup and an absent series both leave Min and
  // Max in engine units. Mode 0 truncates them to milliseconds with no remainder, so Min 1500000
  // is sent as 1.
  if (auto series = db->SeriesFor(id).value_or(std::nullopt); series && series->ViewTimeMod == 0) {
    min /= kNsPerMs;
    max /= kNsPerMs;
  }
  // Block counts and sizes come from the data file; the product wraps rather than overflows.
  const int64_t bytes = static_cast<int64_t>(static_cast<uint64_t>(d.Count) *
                                             static_cast<uint64_t>(db->GetBlockSize()));
  return json{{"Data",
               {{"Min", min},
                {"Max", max},
                {"Count", d.RowCount},
                {"Size", util::LenReadable(bytes, 2)},
                {"StartCP", start.String()},
                {"EndCP", end->String()}}}};
}

HandlerResult getFromCP(const InPacketT& in, SessionT& session) {
  const velkorn::ReadCancel cancel = ReadScope(session);
  // All parameters are checked before the base is opened, in the order name, cp, direct, seriesId,
  // limit; that order decides which error a bad request gets.
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto p = PointerOf(in);
  if (!p) return Refused(p);
  auto direction = DirectionOf(in);
  if (!direction) return Refused(direction);
  auto id = SeriesIdOf(in);
  if (!id) return Refused(id);
  auto limit = LimitOf(in);
  if (!limit) return Refused(limit);
  auto open = OpenBaseOf(session, *name);
  if (!open) return Refused(open);
  velkorn::Velkorn* db = open->db.get();
  auto series = ReadSeriesOf(*db, *id);
  if (!series) return Refused(series);
  // The pointer can be checked against the series only after the base is open and the series is
  // resolved.
  if (auto st = UsablePointer(*db, *p, *id); !st) return Refused(st);
  return RangeReply(db->GetFromCP(*series, *p, *limit, *direction,
                                  db->Converter().GetConverter(series->type), cancel),
                    series->viewTimeMod);
}

HandlerResult getRangeFromCP(const InPacketT& in, SessionT& session) {
  const velkorn::ReadCancel cancel = ReadScope(session);
  // Parameters are checked in a different order from getFromCP: name, seriesId, limit, cp, direct.
  // The times are checked after the base is open.
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto id = SeriesIdOf(in);
  if (!id) return Refused(id);
  auto limit = LimitOf(in);
  if (!limit) return Refused(limit);
  auto p = PointerOf(in);
  if (!p) return Refused(p);
  auto direction = DirectionOf(in);
  if (!direction) return Refused(direction);
  auto open = OpenBaseOf(session, *name);
  if (!open) return Refused(open);
  velkorn::Velkorn* db = open->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin);
  if (!min) return Refused(min);
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax);
  if (!max) return Refused(max);
  auto series = ReadSeriesOf(*db, *id);
  if (!series) return Refused(series);
  const int64_t mode = series->viewTimeMod;
  auto from = EngineTimeOf(in, mode, *min, nullptr, cust_error::IncorrectParamTimeMin);
  if (!from) return Refused(from);
  auto to = EngineTimeOf(in, mode, *max, nullptr, cust_error::IncorrectParamTimeMax);
  if (!to) return Refused(to);
  if (auto st = UsablePointer(*db, *p, *id); !st) return Refused(st);
  // One converter serves both read paths below.
  const velkorn::Converter conv = db->Converter().GetConverter(series->type);
  // The thinned read runs only when "dpi" is a JSON number. An absent or non-number "dpi" takes
  // the plain read and is not an error here.
  if (IsNumberParam(in.Param, "dpi")) {
    auto dpi = RequiredInt(in, "dpi", velkorn::InvalidDpi());
    if (!dpi) return Refused(dpi);
    // A negative density is refused as BadPacket, as in getRange.
    if (*dpi < 0) return Refuse(cust_error::BadPacket);
    return RangeReply(
        db->GetRangeFromCP_DPI(*series, *p, *from, *to, *limit, *direction, conv, *dpi, cancel),
        mode);
  }
  return RangeReply(db->GetRangeFromCP(*series, *p, *from, *to, *limit, *direction, conv, cancel),
                    mode);
}

HandlerResult getCP(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto id = SeriesIdOf(in);
  if (!id) return Refused(id);
  auto time = RequiredInt(in, "time", cust_error::IncorrectParamTime);
  if (!time) return Refused(time);
  auto open = OpenBaseOf(session, *name);
  if (!open) return Refused(open);
  velkorn::Velkorn* db = open->db.get();
  auto series = ReadSeriesOf(*db, *id);
  if (!series) return Refused(series);
  // Only this read takes "nsOfTime" in mode 0. An absent or non-number value reads as 0, so time 5
  // with nsOfTime 250 is engine time 5000250.
  auto at =
      EngineTimeOf(in, series->viewTimeMod, *time, "nsOfTime", cust_error::IncorrectParamTime);
  if (!at) return Refused(at);
  auto p = db->GetCP(*series, *at);
  if (!p) return Refuse(p.error());
  return json{{"CP", p->String()}};
}

HandlerResult getMath(const InPacketT& in, SessionT& session) {
  // The aggregate read always works through a connection of the socket's own.
  auto req = SeriesRequestOf(in, session, /*always=*/true);
  if (!req) return Refused(req);
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin);
  if (!min) return Refused(min);
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax);
  if (!max) return Refused(max);
  auto series = ReadSeriesOf(*db, id);
  if (!series) return Refused(series);
  auto algorithm = RequiredInt(in, "algorithm", cust_error::IncorrectParamAlgorithms);
  if (!algorithm) return Refused(algorithm);
  // Engine units whatever the series' time mode.
  auto m = db->GetRangeForMath(*series, *min, *max, *algorithm, session.Ctx());
  if (!m) return Refuse(m.error());
  json data = json::object();
  // Each engine aggregate is converted from its typed form into a JSON value under the key the
  // engine returned.
  for (auto& [key, value] : *m) data[key] = ValueJson(velkorn::FromTyped(std::move(value)));
  return json{{"Data", std::move(data)}};
}

}  // namespace korvald::web_client_api
