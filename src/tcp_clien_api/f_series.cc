// Series commands: create (8), remove (9), update (10), list (11), one by name (12), one by id
// (34). Each names its base by name and holds it for the length of the command (series_hold.h).
//
// Requests (S text, I 8-byte integer, B raw byte), read front to back:
//   8, 10  S base, I id, S name, I type, B view time mode, S comment, B looping type, S life time
//   9      S base, I id          11  S base          12  S base, S series name     34  S base, I id
// The series description of a reply: I id, S name, B class, I type, B view time mode (its low 8
// bits), S comment, B looping type, S life time. 11 answers I count, then that many descriptions.
//
// A change is announced to the websocket clients after its acknowledgement, with the key -1:
//   addSeries / updateSeries  {"BaseInst": {"name","comment","path","looping":{"type","lt"}},
//                              "SeriesInst": {"name","type","class","view_time_mod","id",
//                                             "comment","looping":{"type","lt"}}}
//   removeSeries              {"baseName": <text>, "seriesId": <decimal text>}
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Velkorn/Config/looping.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"
#include "event/event.h"
#include "event/event_system.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/series_hold.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using lintra::LintraT;
using nlohmann::ordered_json;
using velkorn::BaseRecordT;
using velkorn::BaseT;
using velkorn::SeriesT;
using velkorn::Velkorn;

using BasePtr = std::shared_ptr<BaseT>;

// A series as a change left it, with the base it lives in, for the event.
struct Changed {
  BaseRecordT base;
  SeriesT series;
};

// The fields after the id of a create or an update.
struct SeriesFields {
  std::string name;
  int64_t type = 0;
  uint8_t cls = 0;  // create only: the class of the type
  uint8_t viewTimeMod = 0;
  std::string comment;
  uint8_t loopingType = 0;
  std::string lifeTime;
};

enum class Purpose { kCreate, kUpdate };

// Reads the fields after the id. A create refuses a type no new series may have; an update
// refuses an empty name and checks its type against the stored series later.
Result<SeriesFields> ReadSeriesFields(LintraT& r, Purpose purpose) {
  SeriesFields f;
  auto name = r.GetString();
  if (!name || (purpose == Purpose::kUpdate && name->empty())) {
    return Fail(cust_error::SeriesIncorrectName);
  }
  f.name = std::move(*name);
  auto type = r.GetInt();
  if (!type) return Fail(cust_error::SeriesIncorrectType);
  f.type = *type;
  if (purpose == Purpose::kCreate) {
    auto cls = velkorn::ValidSeriesType(f.type);
    if (!cls) return Fail(cust_error::SeriesIncorrectType);
    f.cls = *cls;
  }
  auto view = r.GetByte();
  if (!view) return Fail(cust_error::SeriesIncorrectTimeMode);
  f.viewTimeMod = *view;
  auto comment = r.GetString();
  if (!comment) return Fail(Error::Plain("incorrect series comment"));
  f.comment = std::move(*comment);
  auto looping = r.GetByte();
  if (!looping || *looping > config::kRecordLoopTypeMax) {
    return Fail(Error::Plain("incorrect series looping type"));
  }
  f.loopingType = *looping;
  auto lt = r.GetString();
  if (!lt) return Fail(Error::Plain("incorrect series looping duration time"));
  f.lifeTime = std::move(*lt);
  return f;
}

// The retention setting of a create or an update: an empty life time text means 0.
Result<velkorn::LoopingT> LoopingOf(const SeriesFields& f) {
  velkorn::LoopingT l;
  l.Type = f.loopingType;
  l.Lt = f.lifeTime;
  if (!f.lifeTime.empty()) {
    auto d = util::ParseDuration(f.lifeTime);
    if (!d) return Fail(d.error());
    l.LifeTime = *d;
  }
  return l;
}

void AddDescription(LintraT& w, const SeriesT& s) {
  w.AddInt(s.Id);
  w.AddString(s.Name);
  w.AddByte(s.Class);
  w.AddInt(s.Type);
  w.AddByte(static_cast<uint8_t>(s.ViewTimeMod & 0xff));
  w.AddString(s.Comment);
  w.AddByte(s.Looping.Type);
  w.AddString(s.Looping.Lt);
}

ordered_json LoopingJson(uint8_t type, const std::string& lt) {
  ordered_json j;
  j["type"] = type;
  j["lt"] = lt;
  return j;
}

ordered_json BasePart(const BaseRecordT& b) {
  ordered_json j;
  j["name"] = b.Name;
  j["comment"] = b.Comment;
  j["path"] = b.Path;
  j["looping"] = LoopingJson(b.Looping.Type, b.Looping.Lt);
  return j;
}

ordered_json SeriesPart(const SeriesT& s) {
  ordered_json j;
  j["name"] = s.Name;
  j["type"] = s.Type;
  j["class"] = s.Class;
  j["view_time_mod"] = s.ViewTimeMod;
  j["id"] = std::to_string(s.Id);
  j["comment"] = s.Comment;
  j["looping"] = LoopingJson(s.Looping.Type, s.Looping.Lt);
  return j;
}

void PublishChange(event::EventKind kind, const char* cmd, const Changed& c) {
  PublishBaseEvent(kind, cmd,
                   {{"BaseInst", BasePart(c.base)}, {"SeriesInst", SeriesPart(c.series)}});
}

asio::awaitable<Status> Describe(CommandContext& ctx, const SeriesT& s) {
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddDescription(w, s);
  co_return co_await SendBaseData(ctx, w);
}

// The base record of `name`, looked up on the blocking pool.
asio::awaitable<Result<BasePtr>> LookUp(const std::string& name) {
  auto op = [name] { return FindBase(name); };
  co_return co_await RunBlocking(std::move(op));
}

// Runs fn(engine) on the blocking pool while the base `name` is held (WithBase). Not a coroutine:
// pass `fn` as a named local, moved in, like RunBlocking's operation.
template <typename F>
auto OnBase(const std::string& name, const BasePtr& base, F&& fn) {
  auto op = [name, base, fn = std::forward<F>(fn)]() mutable { return WithBase(name, *base, fn); };
  return RunBlocking(std::move(op));
}

// The series catalogue's copy of a series after a change.
Result<Changed> ChangedSeries(Velkorn& db, BaseT& base, const SeriesT& fallback) {
  auto stored = db.Series().Load(fallback.Id);
  return Changed{DescribedRecord(base), stored.value_or(fallback)};
}

}  // namespace

HandlerResult fSeriesCreate(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());
  auto id = r.GetInt();
  if (!id) co_return co_await SendError(ctx.stream, "incorrect id");
  auto fields = ReadSeriesFields(r, Purpose::kCreate);
  if (!fields) co_return co_await SendError(ctx.stream, fields.error());
  auto looping = LoopingOf(*fields);
  if (!looping) co_return co_await SendError(ctx.stream, looping.error());

  SeriesT s;
  s.Id = *id;
  s.Name = fields->name;
  s.Type = fields->type;
  s.Class = fields->cls;
  s.Comment = fields->comment;
  s.ViewTimeMod = fields->viewTimeMod;
  s.Looping = *looping;
  auto fn = [base_name = *name, b = *base, s, remote = ctx.remote](Velkorn& db) -> Result<Changed> {
    LOG_DEBUGF("tcp: create series %s on base - %s->%s", s.Name.c_str(), remote.c_str(),
               base_name.c_str());
    if (auto st = db.AddSeries(s); !st) {
      LOG_ERROR(st.error().Message());
      return Fail(st.error());
    }
    return ChangedSeries(db, *b, s);
  };
  auto created = co_await OnBase(*name, *base, std::move(fn));
  if (!created) co_return co_await SendError(ctx.stream, created.error());
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  PublishChange(event::AddSeries, "addSeries", *created);
  co_return Status{};
}

HandlerResult fSeriesUpdate(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto id = r.GetInt();
  if (!id) co_return co_await SendError(ctx.stream, cust_error::SeriesIncorrectName);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());
  auto fields = ReadSeriesFields(r, Purpose::kUpdate);
  if (!fields) co_return co_await SendError(ctx.stream, fields.error());

  auto fn = [b = *base, id = *id, f = *fields](Velkorn& db) -> Result<Changed> {
    auto current = db.Series().Load(id);
    if (!current) return Fail(cust_error::SeriesIdNotFound);
    // A series never changes class: its values are stored by it.
    auto cls = velkorn::ValidSeriesType(f.type);
    if (!cls || *cls != current->Class) return Fail(cust_error::SeriesIncorrectType);
    auto looping = LoopingOf(f);
    if (!looping) return Fail(looping.error());
    if (auto st = db.Series().Update(id, f.type, f.name, f.comment, *looping, f.viewTimeMod); !st) {
      return Fail(st.error());
    }
    return ChangedSeries(db, *b, *current);
  };
  auto updated = co_await OnBase(*name, *base, std::move(fn));
  if (!updated) co_return co_await SendError(ctx.stream, updated.error());
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  PublishChange(event::UpdateSeries, "updateSeries", *updated);
  co_return Status{};
}

HandlerResult fSeriesRemove(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto id = r.GetInt();
  if (!id) co_return co_await SendError(ctx.stream, cust_error::SeriesIncorrectName);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());

  auto fn = [id = *id](Velkorn& db) -> Status { return db.DelSeries(id); };
  auto removed = co_await OnBase(*name, *base, std::move(fn));
  if (!removed) co_return co_await SendError(ctx.stream, removed.error());
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  PublishBaseEvent(event::RemoveSeries, "removeSeries",
                   {{"baseName", *name}, {"seriesId", std::to_string(*id)}});
  co_return Status{};
}

HandlerResult fSeriesGetAll(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());

  using List = std::map<int64_t, SeriesT>;
  auto fn = [](Velkorn& db) -> Result<List> { return db.Series().GetAll(); };
  auto all = co_await OnBase(*name, *base, std::move(fn));
  if (!all) co_return co_await SendError(ctx.stream, all.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(all->size()));
  for (const auto& [id, s] : *all) AddDescription(w, s);
  co_return co_await SendBaseData(ctx, w);
}

HandlerResult fSeriesGetInfo(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto series_name = r.GetString();
  if (!series_name) co_return co_await SendError(ctx.stream, cust_error::SeriesIncorrectName);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());

  auto fn = [want = *series_name](Velkorn& db) -> Result<SeriesT> {
    for (auto& [id, s] : db.Series().GetAll()) {
      if (s.Name == want) return std::move(s);
    }
    return Fail(cust_error::SeriesNotFound);
  };
  auto found = co_await OnBase(*name, *base, std::move(fn));
  if (!found) co_return co_await SendError(ctx.stream, found.error());
  co_return co_await Describe(ctx, *found);
}

HandlerResult fSeriesGetInfoById(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto id = r.GetInt();
  if (!id) co_return co_await SendError(ctx.stream, cust_error::SeriesIdNotFound);
  auto base = co_await LookUp(*name);
  if (!base) co_return co_await SendError(ctx.stream, base.error());

  auto fn = [id = *id](Velkorn& db) -> Result<SeriesT> {
    auto s = db.Series().Load(id);
    if (!s) return Fail(cust_error::SeriesNotFound);
    return std::move(*s);
  };
  auto found = co_await OnBase(*name, *base, std::move(fn));
  if (!found) co_return co_await SendError(ctx.stream, found.error());
  co_return co_await Describe(ctx, *found);
}

}  // namespace korvald::tcp_clien_api
