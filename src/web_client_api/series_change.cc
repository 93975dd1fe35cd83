// "addSeries", "updateSeries" and "removeSeries" (series_commands.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Velkorn/Config/looping.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"
#include "web_client_api/data_target.h"
#include "web_client_api/json_int.h"
#include "web_client_api/props_params.h"
#include "web_client_api/series_commands.h"
#include "web_client_api/web_api_types/series_json.h"

namespace korvald::web_client_api {

namespace {

using cust_error::Result;
using json = nlohmann::ordered_json;
using velkorn::LoopingT;
using velkorn::SeriesT;

// The looping of a request's "looping" object: "type" (absent 0; one a series takes, else
// IncorrectPropLoopingType) and "lt" (absent empty), the life time parsed from a non-empty "lt".
Result<LoopingT> ReadLooping(const json& obj) {
  LoopingT l;
  auto type = IntOf(obj, "type", 0, config::kRecordLoopTypeMax).Or(0);
  if (!type) return cust_error::Fail(cust_error::IncorrectPropLoopingType);
  l.Type = static_cast<uint8_t>(*type);
  l.Lt = params::Text(params::Member(obj, "lt")).value_or("");
  if (!l.Lt.empty()) {
    auto d = util::ParseDuration(l.Lt);
    if (!d) return cust_error::Fail(d.error());
    l.LifeTime = *d;
  }
  return l;
}

// The smallest id 0, 1, 2, ... that no series of the base uses now.
int64_t FreeId(velkorn::Velkorn& db) {
  int64_t id = 0;
  for (const auto& [used, s] : db.SeriesAll()) {  // ascending ids
    if (used > id) break;
    if (used == id) ++id;
  }
  return id;
}

// The series id of "seriesId": a decimal text, else IncorrectSeriesId.
Checked<int64_t> SeriesId(const json& p) {
  auto text = params::Text(params::Member(p, "seriesId"));
  std::optional<int64_t> id = text ? params::DecimalId(*text) : std::nullopt;
  if (!id) return Refuse(cust_error::IncorrectSeriesId);
  return *id;
}

// A change of one existing series: its id, its base record and a connection the socket holds.
struct HeldSeries {
  int64_t id = 0;
  std::shared_ptr<velkorn::BaseT> base;
  std::shared_ptr<velkorn::Velkorn> db;
};

// The opening steps of a change of one series, in this order: "baseName", "seriesId", the base
// record, the connection held for the socket.
Checked<HeldSeries> HoldSeries(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto id = SeriesId(in.Param);
  if (!id) return Refused(id);
  auto held = HeldBaseOf(session, *name);
  if (!held) return Refused(held);
  return HeldSeries{*id, std::move(held->base), std::move(held->db)};
}

// The reply of a create or an update: the base record and the catalogue's copy of the series.
json ChangedReply(velkorn::BaseT& base, velkorn::Velkorn& db, const SeriesT& fallback) {
  auto stored = db.SeriesFor(fallback.Id).value_or(std::nullopt);
  return json{{"BaseInst", BaseRecordJson(base)},
              {"SeriesInst", SeriesJson(stored.value_or(fallback))}};
}

}  // namespace

HandlerResult addSeries(const InPacketT& in, SessionT& session) {
  const json& p = in.Param;
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto found = NamedBase(*name);
  if (!found) return Refused(found);
  velkorn::BaseT& base = **found;
  const json* inst = params::Object(params::Member(p, "SeriesInst"));
  if (inst == nullptr) return Refuse(cust_error::IncorrectNewSeriesPropertes);

  std::shared_ptr<velkorn::Velkorn> db;
  SeriesT s;
  if (auto text = params::Text(params::Member(*inst, "id")); text) {
    auto id = params::DecimalId(*text);
    if (!id) return Refuse(cust_error::IncorrectNewSeriesId);
    s.Id = *id;
  } else {
    auto held = EngineOf(session, base, *name, /*always=*/true);
    if (!held) return Refused(held);
    db = std::move(*held);
    s.Id = FreeId(*db);
  }
  s.Name = params::Text(params::Member(*inst, "name")).value_or(std::to_string(s.Id));
  auto type = IntOf(*inst, "type").Or(velkorn::SANY);
  if (!type) return Refuse(cust_error::IncorrectNewSeriesType);
  auto cls = velkorn::ValidSeriesType(*type);
  if (!cls) return Refuse(cust_error::IncorrectNewSeriesType);
  s.Type = *type;
  s.Class = *cls;
  auto mode = IntOf(*inst, "view_time_mod").Or(0);
  if (!mode) return Refuse(cust_error::SeriesIncorrectTimeMode);
  s.ViewTimeMod = *mode;
  s.Comment = params::Text(params::Member(*inst, "comment")).value_or("");
  if (const json* looping = params::Object(params::Member(*inst, "looping")); looping) {
    auto l = ReadLooping(*looping);
    if (!l) return Refuse(l.error(), 11000);
    if (l->Type == velkorn::LoopingByTime && l->Lt.empty()) {
      return Refuse(cust_error::IncorrectPropLoopingDuration);
    }
    s.Looping = *l;
  }
  if (db == nullptr) {
    auto held = EngineOf(session, base, *name, /*always=*/true);
    if (!held) return Refused(held);
    db = std::move(*held);
  }

  if (auto st = db->AddSeries(s); !st) return Refuse(st.error());
  return ChangedReply(base, *db, s);
}

HandlerResult updateSeries(const InPacketT& in, SessionT& session) {
  const json& p = in.Param;
  auto held = HoldSeries(in, session);
  if (!held) return Refused(held);
  const int64_t id = held->id;
  velkorn::BaseT& base = *held->base;
  velkorn::Velkorn& db = *held->db;
  auto current = db.SeriesFor(id).value_or(std::nullopt);
  if (!current) return Refuse(cust_error::IncorrectSeriesId);
  const json* inst = params::Object(params::Member(p, "SeriesInst"));
  if (inst == nullptr) return Refuse(cust_error::IncorrectNewSeriesPropertes);

  // Every new value is checked before the catalogue is asked to change anything.
  SeriesT next = *current;
  if (auto n = params::Text(params::Member(*inst, "name")); n) {
    if (n->empty()) return Refuse(cust_error::IncorrectNewSeriesName);
    next.Name = std::move(*n);
  }
  const JsonIntT mode = IntOf(*inst, "view_time_mod");
  if (!mode.IsAbsent()) {
    if (!mode.Fits()) return Refuse(cust_error::SeriesIncorrectTimeMode);
    next.ViewTimeMod = *mode.Get();
  }
  if (const JsonIntT t = IntOf(*inst, "type"); !t.IsAbsent()) {
    // A series never changes class: its rows are stored by it.
    if (!t.Fits()) return Refuse(cust_error::IncorrectNewSeriesType);
    auto cls = velkorn::ValidSeriesType(*t.Get());
    if (!cls || *cls != current->Class) return Refuse(cust_error::IncorrectNewSeriesType);
    next.Type = *t.Get();
  }
  if (auto c = params::Text(params::Member(*inst, "comment")); c) next.Comment = std::move(*c);
  if (const json* looping = params::Object(params::Member(*inst, "looping")); looping) {
    auto l = ReadLooping(*looping);
    if (!l) return Refuse(l.error());
    next.Looping = *l;
  }

  auto st = db.UpdateSeries(id, next.Type, next.Name, next.Comment, next.Looping, next.ViewTimeMod);
  if (!st) return Refuse(st.error());
  return ChangedReply(base, db, next);
}

HandlerResult removeSeries(const InPacketT& in, SessionT& session) {
  auto held = HoldSeries(in, session);
  if (!held) return Refused(held);
  const int64_t id = held->id;
  velkorn::Velkorn& db = *held->db;
  if (auto st = db.DelSeries(id); !st) return Refuse(st.error());
  return in.Param;
}

}  // namespace korvald::web_client_api
