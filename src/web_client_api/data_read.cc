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

constexpr int64_t kNsPerMs = 1000000;

// The cancellation of a range read: the socket's, with the read time-out from now.
velkorn::ReadCancel ReadScope(const SessionT& session) {
  velkorn::ReadCancel c = session.Ctx();
  const auto timeout =
      std::chrono::duration_cast<velkorn::ReadClock::duration>(config::Cfg.DTimeout());
  const auto now = velkorn::ReadClock::now();
  if (timeout.count() <= 0) {
    c.deadline = now;
  } else if (velkorn::ReadClock::time_point::max() - now <= timeout) {
    c.deadline = velkorn::ReadClock::time_point::max();
  } else {
    c.deadline = now + timeout;
  }
  return c;
}

// A decoded pointer of a client, checked against the data of the engine before a read uses it.
bool CheckedPointer(velkorn::Velkorn& db, const RecordPointerT& p, OutPacketT& out) {
  auto st = db.CheckPointer(p);
  if (!st) {
    Reject(out, st.error());
    return false;
  }
  return true;
}

std::optional<RecordPointerT> PointerOf(const InPacketT& in, OutPacketT& out) {
  auto text = TextParam(in.Param, "cp");
  if (!text) {
    Reject(out, cust_error::IncorrectParamCP);
    return std::nullopt;
  }
  RecordPointerT p;
  if (auto st = p.Decode(*text); !st) {
    Reject(out, st.error());
    return std::nullopt;
  }
  return p;
}

// "direct": a number of one byte (the engine takes only forward and backward), else forward.
std::optional<int> DirectionOf(const InPacketT& in, OutPacketT& out) {
  auto n = OptionalInt(in, "direct", velkorn::toMax, cust_error::DataIncorrectDirection, out, 0,
                       UINT8_MAX);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// "limit": a number, else 0 (which the engine refuses).
std::optional<int64_t> LimitOf(const InPacketT& in, OutPacketT& out) {
  return OptionalInt(in, "limit", 0, cust_error::DataIncorrectLimit, out);
}

// A pointer names the rows of its own series: "seriesId" must be that series, whose type decodes
// them.
bool SameSeries(const RecordPointerT& p, int64_t id, OutPacketT& out) {
  if (p.Id == id) return true;
  Reject(out, cust_error::DataIncorrectCP);
  return false;
}

// The range result as the reply's "Data"; the rows go back to the pool.
bool RangeReply(cust_error::Result<velkorn::RecWitchCP> res, int64_t viewTimeMod, OutPacketT& out) {
  if (!res) {
    Reject(out, res.error());
    return false;
  }
  out.Param = {{"Data", ToJson(adjustTime(*res, viewTimeMod))}};
  if (res->Recs) velkorn::PutRecs(std::move(*res->Recs));
  return true;
}

}  // namespace

bool getValue(const InPacketT& in, OutPacketT& out, SessionT& session) {
  auto req = SeriesRequestOf(in, out, session);
  if (!req) return false;
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto time = RequiredInt(in, "time", cust_error::IncorrectParamTime, out);
  if (!time) return false;
  auto series = SeriesOf(*db, id, out);
  if (!series) return false;
  auto at =
      EngineTimeOf(in, series->ViewTimeMod, *time, nullptr, cust_error::IncorrectParamTime, out);
  if (!at) return false;
  auto rec = db->GetValueAtTime(id, *at, db->Converter().GetConverter(series->Type), false);
  if (!rec) {
    Reject(out, rec.error());
    return false;
  }
  out.Param = {{"Data", ToJson(WebRec(*rec, series->ViewTimeMod))}};
  return true;
}

bool getRange(const InPacketT& in, OutPacketT& out, SessionT& session) {
  const velkorn::ReadCancel cancel = ReadScope(session);
  auto req = SeriesRequestOf(in, out, session);
  if (!req) return false;
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin, out);
  if (!min) return false;
  auto dpi = OptionalInt(in, "dpi", 0, velkorn::InvalidDpi(), out);
  if (!dpi) return false;
  const bool outer = FlagParam(in.Param, "outerRange").value_or(false);
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax, out);
  if (!max) return false;
  auto series = SeriesOf(*db, id, out);
  if (!series) return false;
  const int64_t mode = series->ViewTimeMod;
  auto from = EngineTimeOf(in, mode, *min, nullptr, cust_error::IncorrectParamTimeMin, out);
  if (!from) return false;
  auto to = EngineTimeOf(in, mode, *max, nullptr, cust_error::IncorrectParamTimeMax, out);
  if (!to) return false;
  return RangeReply(
      db->GetRange(id, *from, *to, db->Converter().GetConverter(series->Type), *dpi, outer, cancel),
      mode, out);
}

bool getBoundary(const InPacketT& in, OutPacketT& out, SessionT& session) {
  auto req = SeriesRequestOf(in, out, session);
  if (!req) return false;
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto index = db->GetVar(id);
  if (!index) {
    Reject(out, cust_error::SeriesNotFound);
    return false;
  }
  const velkorn::BlockIndexData d = index->Snapshot();
  auto end = db->GetCP(id, d.Max);
  if (!end) {
    Reject(out, end.error());
    return false;
  }
  RecordPointerT start;
  start.Id = id;
  start.Offset = d.S;
  start.Row = 0;
  int64_t min = d.Min;
  int64_t max = d.Max;
  if (auto series = db->Series().Load(id); series && series->ViewTimeMod == 0) {
    min /= kNsPerMs;
    max /= kNsPerMs;
  }
  // Block counts and sizes come from the data file; the product wraps rather than overflows.
  const int64_t bytes = static_cast<int64_t>(static_cast<uint64_t>(d.Count) *
                                             static_cast<uint64_t>(db->GetBlockSize()));
  out.Param = {{"Data",
                {{"Min", min},
                 {"Max", max},
                 {"Count", d.RowCount},
                 {"Size", util::LenReadable(bytes, 2)},
                 {"StartCP", start.String()},
                 {"EndCP", end->String()}}}};
  return true;
}

bool getFromCP(const InPacketT& in, OutPacketT& out, SessionT& session) {
  const velkorn::ReadCancel cancel = ReadScope(session);
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  auto p = PointerOf(in, out);
  if (!p) return false;
  auto direction = DirectionOf(in, out);
  if (!direction) return false;
  auto id = SeriesIdOf(in, out);
  if (!id) return false;
  auto limit = LimitOf(in, out);
  if (!limit) return false;
  auto open = OpenBaseOf(session, *name, out);
  if (!open) return false;
  velkorn::Velkorn* db = open->db.get();
  auto series = SeriesOf(*db, *id, out);
  if (!series) return false;
  if (!SameSeries(*p, *id, out) || !CheckedPointer(*db, *p, out)) return false;
  return RangeReply(
      db->GetFromCP(*p, *limit, *direction, db->Converter().GetConverter(series->Type), cancel),
      series->ViewTimeMod, out);
}

bool getRangeFromCP(const InPacketT& in, OutPacketT& out, SessionT& session) {
  const velkorn::ReadCancel cancel = ReadScope(session);
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  auto id = SeriesIdOf(in, out);
  if (!id) return false;
  auto limit = LimitOf(in, out);
  if (!limit) return false;
  auto p = PointerOf(in, out);
  if (!p) return false;
  auto direction = DirectionOf(in, out);
  if (!direction) return false;
  auto open = OpenBaseOf(session, *name, out);
  if (!open) return false;
  velkorn::Velkorn* db = open->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin, out);
  if (!min) return false;
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax, out);
  if (!max) return false;
  auto series = SeriesOf(*db, *id, out);
  if (!series) return false;
  const int64_t mode = series->ViewTimeMod;
  auto from = EngineTimeOf(in, mode, *min, nullptr, cust_error::IncorrectParamTimeMin, out);
  if (!from) return false;
  auto to = EngineTimeOf(in, mode, *max, nullptr, cust_error::IncorrectParamTimeMax, out);
  if (!to) return false;
  if (!SameSeries(*p, *id, out) || !CheckedPointer(*db, *p, out)) return false;
  const velkorn::Converter conv = db->Converter().GetConverter(series->Type);
  if (IsNumberParam(in.Param, "dpi")) {
    auto dpi = RequiredInt(in, "dpi", velkorn::InvalidDpi(), out);
    if (!dpi) return false;
    return RangeReply(
        db->GetRangeFromCP_DPI(*p, *from, *to, *limit, *direction, conv, *dpi, cancel), mode, out);
  }
  return RangeReply(db->GetRangeFromCP(*p, *from, *to, *limit, *direction, conv, cancel), mode,
                    out);
}

bool getCP(const InPacketT& in, OutPacketT& out, SessionT& session) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  auto id = SeriesIdOf(in, out);
  if (!id) return false;
  auto time = RequiredInt(in, "time", cust_error::IncorrectParamTime, out);
  if (!time) return false;
  auto open = OpenBaseOf(session, *name, out);
  if (!open) return false;
  velkorn::Velkorn* db = open->db.get();
  auto series = SeriesOf(*db, *id, out);
  if (!series) return false;
  auto at =
      EngineTimeOf(in, series->ViewTimeMod, *time, "nsOfTime", cust_error::IncorrectParamTime, out);
  if (!at) return false;
  auto p = db->GetCP(*id, *at);
  if (!p) {
    Reject(out, p.error());
    return false;
  }
  out.Param = {{"CP", p->String()}};
  return true;
}

bool getMath(const InPacketT& in, OutPacketT& out, SessionT& session) {
  // The aggregate read always works through a connection of the socket's own.
  auto req = SeriesRequestOf(in, out, session, /*always=*/true);
  if (!req) return false;
  const int64_t id = req->id;
  velkorn::Velkorn* db = req->db.get();
  auto min = RequiredInt(in, "timeMin", cust_error::IncorrectParamTimeMin, out);
  if (!min) return false;
  auto max = RequiredInt(in, "timeMax", cust_error::IncorrectParamTimeMax, out);
  if (!max) return false;
  if (!SeriesOf(*db, id, out)) return false;
  auto algorithm = RequiredInt(in, "algorithm", cust_error::IncorrectParamAlgorithms, out);
  if (!algorithm) return false;
  // Engine units whatever the series' time mode.
  auto m = db->GetRangeForMath(id, *min, *max, *algorithm, session.Ctx());
  if (!m) {
    Reject(out, m.error());
    return false;
  }
  json data = json::object();
  for (auto& [key, value] : *m) data[key] = ValueJson(velkorn::FromTyped(std::move(value)));
  out.Param = {{"Data", std::move(data)}};
  return true;
}

}  // namespace korvald::web_client_api
