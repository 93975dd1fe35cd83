// Read commands: the boundary of a series (21), the pointer for a time (22), rows from a pointer
// (23), a window from a pointer (24), a window in a direction (25), the row at a time (30),
// aggregates (31) and the newest row (33). Requests, after the base id, in order:
//   21  I series id                         22  I series id, I time
//   23  S pointer, B direction, I limit     30  I series id, I time
//   24  S pointer, B direction, I limit, I min, I max, H dpi
//   25  I series id, B direction, I limit, I min, I max, H dpi
//   31  I series id, I min, I max, I algorithm                 33  I series id
// Replies are read_reply.h's. A pointer from a client is checked against the data before any
// read starts from it: a block start inside the data, of the pointer's series and class, a row
// inside the block (else "#14004 incorrect CP"). A negative dpi is refused ("invalid dpi").
//
// Every read but the row at a time is tried on the network thread first, inside a no-wait scope
// (command_body.h); the row at a time runs on the blocking pool.
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Util/no_wait.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/record_pointer.h"
#include "Velkorn/series_types.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/read_reply.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using lintra::LintraT;
using velkorn::RecordPointerT;
using velkorn::Velkorn;

using ReadReply = Result<LintraT>;

// What a read body knows beyond its fields: the read's cancellation and its command's request
// (for the debug line).
struct ReadScope {
  velkorn::ReadCancel cancel;
  CommandRequest& rq;
};

using ReadBody = ReadReply (*)(Velkorn& db, LintraT& req, const ReadScope& scope);

// The most rows a direction read returns, and what a missing or zero limit asks for.
constexpr int64_t kDirectionLimit = velkorn::GetRangeLimitSimple;

ReadReply Refuse(const char* text) { return Fail(Error::Plain(text)); }

// The refusal of a read whose series the catalogue does not know.
Error UnknownSeries() { return Error::Plain("invalid record pointer"); }

// The series of a read, looked up once for the whole request: "invalid record pointer" when the
// catalogue does not know it.
Result<velkorn::ReadSeriesT> SeriesOf(Velkorn& db, int64_t id) {
  auto s = db.FindSeries(id);
  if (!s) return Fail(s.error());
  if (!s->known) return Fail(UnknownSeries());
  return std::move(*s);
}

PointerOfRow PointerOf(Velkorn& db, const velkorn::ReadSeriesT& s) {
  return [&db, &s](int64_t time) -> Result<std::string> {
    auto p = db.GetCP(s, time);
    if (!p) return Fail(p.error());
    return p->String();
  };
}

// The range reply of a read result; the rows go back to the pool.
ReadReply RangeReply(Velkorn& db, const velkorn::ReadSeriesT& s, velkorn::RecWitchCP& res,
                     const RangeReplyOptions& opts) {
  ReadReply reply = BuildRangeReply(res, opts, db.Converter(), PointerOf(db, s));
  if (res.Recs) velkorn::PutRecs(std::move(*res.Recs));
  return reply;
}

// The stored rows of this pool thread's plain reads; they are copied into the reply.
std::vector<uint8_t>& StoredRows() {
  thread_local std::vector<uint8_t> rows;
  return rows;
}

// The reply of a window read: the stored rows as they are, else the general rows.
ReadReply WindowReply(Velkorn& db, const velkorn::ReadSeriesT& s, uint8_t cls, int direction,
                      Result<Velkorn::WindowT>& res) {
  if (!res) return Fail(res.error());
  if (res->stored) {
    const std::span<const uint8_t> rows(StoredRows().data(),
                                        static_cast<size_t>(res->stored->rows * velkorn::kRowSize));
    return BuildStoredRangeReply(*res->stored, rows, direction, db.Converter(), PointerOf(db, s));
  }
  RangeReplyOptions opts;
  opts.cls = cls;
  opts.direction = direction;
  return RangeReply(db, s, res->rows, opts);
}

// The decoder of a thinned read; plain reads keep the stored bytes.
velkorn::Converter ConverterFor(const Velkorn& db, int64_t type, int64_t dpi) {
  return dpi == 0 ? velkorn::Converter{} : db.Converter().GetConverter(type);
}

// The deadline of a pointer read: the query time-out from the start of the command.
velkorn::ReadClock::time_point ReadDeadlineFrom(velkorn::ReadClock::time_point now) {
  const auto timeout =
      std::chrono::duration_cast<velkorn::ReadClock::duration>(config::Cfg.DTimeout());
  if (timeout.count() <= 0) return now;
  if (velkorn::ReadClock::time_point::max() - now <= timeout) {
    return velkorn::ReadClock::time_point::max();
  }
  return now + timeout;
}

// A row value as the single-row replies accept it: a simple row's 8 stored bytes, a blob row's
// byte string (or, when `text_ok`, a text).
bool StoredForm(const velkorn::ValueT& v, uint8_t cls, bool text_ok) {
  if (cls == velkorn::SimpleClass) return std::holds_alternative<velkorn::Raw8>(v);
  if (cls == velkorn::BlobClass) {
    return std::holds_alternative<velkorn::Bytes>(v) ||
           (text_ok && std::holds_alternative<std::string>(v));
  }
  return false;
}

ReadReply GetBoundary(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::BaseIdNotFound);
  scope.rq.Debug("DataGetBoundary", *id);
  auto idx = db.SeriesExtent(*id);
  if (!idx) return Refuse("empty data");
  const velkorn::Velkorn::SeriesExtentT& d = *idx;
  auto end = db.GetCP(*id, d.Max);
  if (!end) return Fail(end.error());
  RecordPointerT start;
  start.Id = *id;
  start.Offset = d.S;
  start.Row = 0;
  const std::string start_cp = start.String();
  const std::string end_cp = end->String();
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood),
                            8 * 3 + 8 + static_cast<int64_t>(start_cp.size() + end_cp.size()));
  w.AddInt64(d.Min);
  w.AddInt64(d.Max);
  w.AddInt64(d.RowCount);
  w.AddString(start_cp);
  w.AddString(end_cp);
  return w;
}

ReadReply GetCPForTime(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::SeriesIdNotFound);
  auto time = req.GetInt();
  if (!time) return Refuse("invalid time");
  scope.rq.Debug("DataGetCP", *id, *time);
  auto p = db.GetCP(*id, *time);
  if (!p) return Fail(p.error());
  const std::string text = p->String();
  auto w =
      LintraT::NewFlow(static_cast<int8_t>(kResponseGood), 4 + static_cast<int64_t>(text.size()));
  w.AddString(text);
  return w;
}

ReadReply GetFromCP(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto text = req.GetString();
  if (!text) return Refuse("invalid CP");
  RecordPointerT p;
  if (auto st = p.Decode(*text); !st) return Fail(st.error());
  auto series = SeriesOf(db, p.Id);
  if (!series) return Fail(series.error());
  // 0 and 3 pass here; the engine refuses them as directions.
  auto direction = req.GetByte();
  if (!direction || *direction > 3) return Refuse("invalid direct");
  auto limit = req.GetInt();
  if (!limit || *limit < 1) return Refuse("invalid direct");
  scope.rq.Debug("DataGetFromCP", *text, *limit, static_cast<int>(*direction));
  if (auto st = db.CheckPointer(p); !st) return Fail(st.error());
  auto res = db.GetFromCP(*series, p, *limit, *direction, velkorn::Converter{}, scope.cancel);
  if (!res) return Fail(res.error());
  RangeReplyOptions opts;
  opts.cls = series->cls;
  opts.direction = *direction;
  opts.deadline = scope.cancel.deadline;
  return RangeReply(db, *series, *res, opts);
}

ReadReply GetRangeFromCP(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto text = req.GetString();
  if (!text) return Refuse("invalid CP");
  RecordPointerT p;
  if (auto st = p.Decode(*text); !st) return Fail(st.error());
  auto direction = req.GetByte();
  if (!direction) return Refuse("invalid direct");
  auto limit = req.GetInt();
  if (!limit || *limit <= 0) return Refuse("invalid direct");
  auto min = req.GetInt();
  if (!min) return Refuse("invalid minimal time");
  auto max = req.GetInt();
  if (!max) return Refuse("invalid maximal time");
  auto dpi = req.GetInt16();
  if (!dpi || *dpi < 0) return Refuse("invalid dpi");
  auto series = SeriesOf(db, p.Id);
  if (!series) return Fail(series.error());
  auto cls = velkorn::ValidSeriesType(series->type);
  if (!cls) return Fail(cls.error());
  const velkorn::Converter conv = ConverterFor(db, series->type, *dpi);
  scope.rq.Debug("DataGetRangeFromCP", *text, *min, *max, *limit, static_cast<int>(*direction),
                 *dpi);
  if (auto st = db.CheckPointer(p); !st) return Fail(st.error());
  auto res = db.ReadWindowFromCP(*series, p, *min, *max, *limit, *direction, *cls, conv, *dpi,
                                 scope.cancel, StoredRows());
  return WindowReply(db, *series, *cls, *direction, res);
}

ReadReply GetRangeDirection(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::SeriesIdNotFound);
  auto direction = req.GetByte();
  if (!direction) return Refuse("invalid direct");
  auto limit_field = req.GetInt();
  auto min = req.GetInt();
  if (!min) return Refuse("invalid minimal time");
  auto max = req.GetInt();
  if (!max) return Refuse("invalid maximal time");
  auto dpi = req.GetInt16();
  if (!dpi || *dpi < 0) return Refuse("invalid dpi");
  int64_t limit = limit_field.value_or(0);
  if (limit < 0) return Refuse("invalid limit");
  if (limit == 0 || limit > kDirectionLimit) limit = kDirectionLimit;
  auto series = SeriesOf(db, *id);
  if (!series) return Fail(series.error());
  auto cls = velkorn::ValidSeriesType(series->type);
  if (!cls) return Fail(cls.error());
  const velkorn::Converter conv = ConverterFor(db, series->type, *dpi);
  scope.rq.Debug("GetRangeDirection", *id, *min, *max, limit, static_cast<int>(*direction), *dpi);
  auto res = db.ReadWindowDirection(*series, *min, *max, limit, *direction, *cls, conv, *dpi,
                                    scope.cancel, StoredRows());
  return WindowReply(db, *series, *cls, *direction, res);
}

ReadReply GetValueAtTime(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::SeriesIdNotFound);
  auto time = req.GetInt();
  if (!time) return Refuse("invalid time");
  scope.rq.Debug("GetValueAtTime", *id, *time);
  // The read's error comes before the catalogue's refusal.
  auto series = db.FindSeries(*id);
  if (!series) return Fail(series.error());
  auto rec = db.GetValueAtTime(*series, *time, velkorn::Converter{}, false);
  if (!rec) return Fail(rec.error());
  if (!series->known) return Fail(UnknownSeries());
  if (!StoredForm(rec->Value, series->cls, false)) return Fail(cust_error::DataBadValueFormat);
  return BuildRowReply(*rec, series->cls, db.Converter());
}

ReadReply MathFunc(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::SeriesIdNotFound);
  auto min = req.GetInt();
  if (!min) return Refuse("invalid minimal time");
  auto max = req.GetInt();
  if (!max) return Refuse("invalid maximal time");
  auto algorithm = req.GetInt();
  if (!algorithm) return Refuse("invalid algorithm");
  scope.rq.Debug("DataMathFunc", *id, *min, *max, *algorithm);
  auto series = db.FindSeries(*id);
  if (!series) return Fail(series.error());
  auto m = db.GetRangeForMath(*series, *min, *max, *algorithm, scope.cancel);
  if (!m) return Fail(m.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddMathMap(w, *m);
  return w;
}

ReadReply GetLastValue(Velkorn& db, LintraT& req, const ReadScope& scope) {
  auto id = req.GetInt();
  if (!id) return Fail(cust_error::BaseIdNotFound);
  auto series = SeriesOf(db, *id);
  if (!series) return Fail(series.error());
  scope.rq.Debug("GetLastValue", *id);
  auto rec = db.GetLastValue(*series, velkorn::Converter{});
  if (!rec) return Fail(rec.error());
  if (!StoredForm(rec->Value, series->cls, true)) return Fail(cust_error::DataBadValueFormat);
  return BuildRowReply(*rec, series->cls, db.Converter());
}

// The read of a base id's engine: the base id is the request's first field.
CommandResult OnEngine(
    CommandRequest& rq, ReadBody read,
    velkorn::ReadClock::time_point deadline = velkorn::ReadClock::time_point::max()) {
  auto db = EngineOfBaseId(rq.conn.Dbs, rq.fields.GetInt());
  if (!db) return Fail(db.error());
  ReadScope scope{{}, rq};
  scope.cancel.deadline = deadline;
  // On the network thread the command began a moment ago: its clock reading is the read's start.
  if (util::NoWait()) scope.cancel.started = rq.started;
  ReadReply reply = read(**db, rq.fields, scope);
  if (!reply) return Fail(reply.error());
  return CommandReply::Data(std::move(*reply));
}

}  // namespace

namespace body {

CommandResult DataGetBoundary(CommandRequest& rq) { return OnEngine(rq, GetBoundary); }
CommandResult DataGetCP(CommandRequest& rq) { return OnEngine(rq, GetCPForTime); }
// The read's time-out runs from the start of the command, the reading of the request included.
CommandResult DataGetFromCP(CommandRequest& rq) {
  return OnEngine(rq, GetFromCP, ReadDeadlineFrom(rq.started));
}
CommandResult DateGetRangeFromCP(CommandRequest& rq) { return OnEngine(rq, GetRangeFromCP); }
CommandResult DateGetRangeDirection(CommandRequest& rq) { return OnEngine(rq, GetRangeDirection); }
CommandResult DataGetValueAtTime(CommandRequest& rq) { return OnEngine(rq, GetValueAtTime); }
CommandResult DataMathFunc(CommandRequest& rq) { return OnEngine(rq, MathFunc); }
CommandResult DataGetLastValue(CommandRequest& rq) { return OnEngine(rq, GetLastValue); }

}  // namespace body

}  // namespace korvald::tcp_clien_api
