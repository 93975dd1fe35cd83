// Series commands: create (8), remove (9), update (10), list (11), one by name (12), one by id
// (34). Each names its base by name and holds it for the length of the command (series_hold.h).
//
// Requests (S text, I 8-byte integer, B raw byte), read front to back:
//   8, 10  S base, I id, S name, I type, B view time mode, S comment, B looping type, S life time
//   9      S base, I id          11  S base          12  S base, S series name     34  S base, I id
// The series description of a reply: I id, S name, B class, I type, B view time mode (its low 8
// bits), S comment, B looping type, S life time. 11 answers I count, then that many descriptions.
//
// A change is announced to the websocket clients after its acknowledgement, with the key -1, when
// any is attached (the event and the catalogue copy it shows are made only then):
//   addSeries / updateSeries  {"BaseInst": {"name","comment","path","looping":{"type","lt"}},
//                              "SeriesInst": {"name","type","class","view_time_mod","id",
//                                             "comment","looping":{"type","lt"}}}
//   removeSeries              {"baseName": <text>, "seriesId": <decimal text>}
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Velkorn/Config/looping.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/logger/client_mistake.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/series_types.h"
#include "cust_error/catalogue.h"
#include "event/event.h"
#include "event/event_system.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/series_hold.h"

namespace korvald::tcp_clien_api {

namespace {

// A client can ask again and again for a series that cannot be made.
const logger::ClientLineT kSeriesAddFailures(logger::Level::kError);
const logger::ClientLineT kSeriesAddMistakes(logger::Level::kInfo);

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

CommandResult Describe(const SeriesT& s) {
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddDescription(w, s);
  return CommandReply::Data(std::move(w));
}

// The series catalogue's copy of a series after a change, for its event; none when no websocket
// client would hear it.
std::optional<Changed> ChangedSeries(event::EventKind kind, Velkorn& db, BaseT& base,
                                     const SeriesT& fallback) {
  if (!event::Event().Listening(kind, event::EventSystemT::kNoKey)) return std::nullopt;
  auto stored = db.SeriesFor(fallback.Id).value_or(std::nullopt);
  return Changed{DescribedRecord(base), stored.value_or(fallback)};
}

// The acknowledgement of a create or an update, announcing `c` once it is written.
CommandReply AckAnnouncing(std::optional<Changed> c, event::EventKind kind, const char* cmd) {
  if (!c) return CommandReply::Ack();
  return CommandReply::Ack().Then([c = std::move(*c), kind, cmd] { PublishChange(kind, cmd, c); });
}

// A series command's base: the name as the request gives it and the registry's record.
struct NamedBase {
  std::string name;
  BasePtr base;

  // Runs fn(engine) while the base is held (WithBase).
  template <typename F>
  auto With(F&& fn) const {
    return WithBase(name, *base, std::forward<F>(fn));
  }
};

Status Nothing(LintraT&) { return {}; }

// S base, then the fields `more` reads (its refusal comes first), then the base of the name.
template <typename More>
Result<NamedBase> ReadBase(LintraT& r, More&& more) {
  auto name = r.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  if (auto st = more(r); !st) return Fail(st.error());
  auto base = FindBase(*name);
  if (!base) return Fail(base.error());
  return NamedBase{std::move(*name), std::move(*base)};
}
Result<NamedBase> ReadBase(LintraT& r) { return ReadBase(r, Nothing); }

// A reader of the series id after the base name; `missing` is its refusal.
auto SeriesId(int64_t& id, const cust_error::PrjError& missing) {
  return [&id, &missing](LintraT& r) -> Status {
    auto v = r.GetInt();
    if (!v) return Fail(missing);
    id = *v;
    return {};
  };
}

// A create as its request asks it: the base and the series record.
struct CreateAsked {
  NamedBase base;
  SeriesT series;
};

Result<CreateAsked> ReadCreate(LintraT& r) {
  auto base = ReadBase(r);
  if (!base) return Fail(base.error());
  auto id = r.GetInt();
  if (!id) return Fail(Error::Plain("incorrect id"));
  auto fields = ReadSeriesFields(r, Purpose::kCreate);
  if (!fields) return Fail(fields.error());
  auto looping = LoopingOf(*fields);
  if (!looping) return Fail(looping.error());
  CreateAsked a{std::move(*base), {}};
  SeriesT& s = a.series;
  s.Id = *id;
  s.Name = std::move(fields->name);
  s.Type = fields->type;
  s.Class = fields->cls;
  s.Comment = std::move(fields->comment);
  s.ViewTimeMod = fields->viewTimeMod;
  s.Looping = *looping;
  return a;
}

}  // namespace

namespace body {

CommandResult SeriesCreate(CommandRequest& rq) {
  const std::span<const uint8_t> one[] = {rq.packet};
  return std::move(SeriesCreates(one, rq.remote, rq.user, rq.address).front());
}

std::vector<CommandResult> SeriesCreates(std::span<const std::span<const uint8_t>> requests,
                                         const std::string& remote, const users::UserT& user,
                                         std::string_view address) {
  std::vector<std::optional<CreateAsked>> asked(requests.size());
  std::vector<CommandResult> out(requests.size());
  for (size_t k = 0; k < requests.size(); ++k) {
    LintraT r(requests[k]);
    auto one = ReadCreate(r);
    if (one) {
      asked[k] = std::move(*one);
    } else {
      out[k] = Fail(one.error());
    }
  }
  // Runs of creates of one base, each under one hold of it.
  for (size_t k = 0; k < asked.size();) {
    if (!asked[k]) {
      ++k;
      continue;
    }
    const NamedBase& base = asked[k]->base;
    size_t end = k + 1;
    while (end < asked.size() && asked[end] && asked[end]->base.name == base.name &&
           asked[end]->base.base == base.base) {
      ++end;
    }
    std::vector<SeriesT> list;
    list.reserve(end - k);
    for (size_t i = k; i < end; ++i) list.push_back(std::move(asked[i]->series));
    auto held = base.With([&](Velkorn& db) -> Status {
      for (const SeriesT& s : list) {
        LOG_DEBUGF("tcp: create series %s on base - %s->%s", s.Name.c_str(), remote.c_str(),
                   base.name.c_str());
      }
      std::vector<Status> made = db.AddSeries(list);
      for (size_t i = k; i < end; ++i) {
        const Status& st = made[i - k];
        if (!st) {
          // A series the base cannot take (its id or name taken, a type it refuses) is the
          // client's mistake; a catalogue the system will not let us write is the operator's.
          if (st.error().kind() == Error::Kind::kIo) {
            kSeriesAddFailures.Log(logger::ClientT(address, user.ID), st.error().Message());
          } else {
            logger::LogClientMistake(kSeriesAddMistakes, logger::ClientT(address, user.ID),
                                     "client " + logger::ClientName(user.Login, address) +
                                         " cannot create series " + std::to_string(list[i - k].Id) +
                                         " in base \"" + base.name + "\": " + st.error().Message());
          }
          out[i] = Fail(st.error());
          continue;
        }
        out[i] = AckAnnouncing(ChangedSeries(event::AddSeries, db, *base.base, list[i - k]),
                               event::AddSeries, "addSeries");
      }
      return {};
    });
    if (!held) {
      for (size_t i = k; i < end; ++i) out[i] = Fail(held.error());
    }
    k = end;
  }
  return out;
}

CommandResult SeriesUpdate(CommandRequest& rq) {
  LintraT& r = rq.fields;
  int64_t id = 0;
  auto base = ReadBase(r, SeriesId(id, cust_error::SeriesIncorrectName));
  if (!base) return Fail(base.error());
  auto fields = ReadSeriesFields(r, Purpose::kUpdate);
  if (!fields) return Fail(fields.error());

  const SeriesFields& f = *fields;
  auto updated = base->With([&](Velkorn& db) -> Result<std::optional<Changed>> {
    auto current = db.SeriesFor(id).value_or(std::nullopt);
    if (!current) return Fail(cust_error::SeriesIdNotFound);
    // A series never changes class: its values are stored by it.
    auto cls = velkorn::ValidSeriesType(f.type);
    if (!cls || *cls != current->Class) return Fail(cust_error::SeriesIncorrectType);
    auto looping = LoopingOf(f);
    if (!looping) return Fail(looping.error());
    if (auto st = db.UpdateSeries(id, f.type, f.name, f.comment, *looping, f.viewTimeMod); !st) {
      return Fail(st.error());
    }
    return ChangedSeries(event::UpdateSeries, db, *base->base, *current);
  });
  if (!updated) return Fail(updated.error());
  return AckAnnouncing(std::move(*updated), event::UpdateSeries, "updateSeries");
}

CommandResult SeriesRemove(CommandRequest& rq) {
  int64_t id = 0;
  auto base = ReadBase(rq.fields, SeriesId(id, cust_error::SeriesIncorrectName));
  if (!base) return Fail(base.error());

  auto removed = base->With([id](Velkorn& db) -> Status { return db.DelSeries(id); });
  if (!removed) return Fail(removed.error());
  if (!event::Event().Listening(event::RemoveSeries, event::EventSystemT::kNoKey)) {
    return CommandReply::Ack();
  }
  return CommandReply::Ack().Then([n = base->name, id] {
    PublishBaseEvent(event::RemoveSeries, "removeSeries",
                     {{"baseName", n}, {"seriesId", std::to_string(id)}});
  });
}

CommandResult SeriesGetAll(CommandRequest& rq) {
  auto base = ReadBase(rq.fields);
  if (!base) return Fail(base.error());

  using List = std::map<int64_t, SeriesT>;
  auto all = base->With([](Velkorn& db) -> Result<List> { return db.SeriesAll(); });
  if (!all) return Fail(all.error());
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(all->size()));
  for (const auto& [id, s] : *all) AddDescription(w, s);
  return CommandReply::Data(std::move(w));
}

CommandResult SeriesGetInfo(CommandRequest& rq) {
  std::string want;
  auto base = ReadBase(rq.fields, [&want](LintraT& r) -> Status {
    auto v = r.GetString();
    if (!v) return Fail(cust_error::SeriesIncorrectName);
    want = std::move(*v);
    return {};
  });
  if (!base) return Fail(base.error());

  auto found = base->With([&want](Velkorn& db) -> Result<SeriesT> {
    for (auto& [id, s] : db.SeriesAll()) {
      if (s.Name == want) return std::move(s);
    }
    return Fail(cust_error::SeriesNotFound);
  });
  if (!found) return Fail(found.error());
  return Describe(*found);
}

CommandResult SeriesGetInfoById(CommandRequest& rq) {
  int64_t id = 0;
  auto base = ReadBase(rq.fields, SeriesId(id, cust_error::SeriesIdNotFound));
  if (!base) return Fail(base.error());

  auto found = base->With([id](Velkorn& db) -> Result<SeriesT> {
    auto s = db.SeriesFor(id).value_or(std::nullopt);
    if (!s) return Fail(cust_error::SeriesNotFound);
    return std::move(*s);
  });
  if (!found) return Fail(found.error());
  return Describe(*found);
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
