/*
 * Resolves what a data command names, in a fixed chain of steps that each give a value or the
 * refusal to pass on. BaseNameOf first checks that "p" is an object. OpenBaseOf and HeldBaseOf
 * look the name up in the global base registry and then go through EngineOf. EngineOf may connect
 * the base through the session before taking the engine from the base record. SeriesRequestOf
 * strings these steps together for one-series commands. The integer and time helpers wrap
 * json_int.h's reading and data_params' conversion with the command's own error.
 */
#include "web_client_api/data_target.h"

#include <mutex>
#include <utility>

#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"
#include "web_client_api/data_params.h"
#include "web_client_api/web_api_types/base_json.h"

namespace korvald::web_client_api {

Checked<void> RequestIsObject(const InPacketT& in) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket);
  return {};
}

Checked<std::string> BaseNameOf(const InPacketT& in) {
  // The object check comes first, so a non-object "p" is BadPacket rather than IncorrectBaseName.
  if (auto st = RequestIsObject(in); !st) return Refused(st);
  auto name = TextParam(in.Param, "baseName");
  if (!name) return Refuse(cust_error::IncorrectBaseName);
  return std::move(*name);
}

Checked<int64_t> SeriesIdOf(const InPacketT& in) {
  auto text = TextParam(in.Param, "seriesId");
  // The id must be a decimal text, not a JSON number. The number 42 is refused, while "42" and
  // "+42" give 42.
  std::optional<int64_t> id = text ? ParseDecimal(*text) : std::nullopt;
  if (!id) return Refuse(cust_error::IncorrectSeriesId);
  return *id;
}

Checked<std::shared_ptr<velkorn::BaseT>> BaseOf(const std::string& name) {
  auto base = velkorn::Bases.Get(name);
  if (!base) return Refuse(base.error());
  return *base;
}

Checked<std::shared_ptr<velkorn::BaseT>> NamedBase(const std::string& name) {
  auto base = velkorn::Bases.Get(name);
  // Any registry error and a record found but null all become IncorrectBaseName.
  if (!base || *base == nullptr) return Refuse(cust_error::IncorrectBaseName);
  return *base;
}

Checked<std::shared_ptr<velkorn::Velkorn>> EngineOf(SessionT& session, const velkorn::BaseT& base,
                                                    const std::string& name, bool always) {
  std::shared_ptr<velkorn::Velkorn> db = base.Db();
  // The engine is read from the record once. The session connects the base when `always` is set,
  // or when there is no engine or it is closed.
  if (always || db == nullptr || db->IsClose()) {
    if (auto st = session.EnsureBase(db, name); !st) return Refuse(st.error());
    // The record is read again because the connect step is what gives the record its open engine.
    db = base.Db();
  }
  // Closed between the connect and now (a repair, a removal or a last holder letting go): the
  // engine refuses every use.
  if (db == nullptr || db->IsClose()) return Refuse(cust_error::BaseNotOpened);
  return db;
}

Checked<velkorn::SeriesT> SeriesOf(velkorn::Velkorn& db, int64_t id) {
  // The nested optional is flattened, so a failed lookup and a missing series are both
  // IncorrectSeriesId.
  auto s = db.SeriesFor(id).value_or(std::nullopt);
  if (!s) return Refuse(cust_error::IncorrectSeriesId);
  return std::move(*s);
}

Checked<int64_t> RequiredInt(const InPacketT& in, const char* key, const cust_error::Error& err,
                             int64_t lo, int64_t hi) {
  // None here covers a key that is absent, not a number, or outside [lo, hi], all reported as
  // `err`.
  auto n = IntOf(in.Param, key, lo, hi).Get();
  if (!n) return Refuse(err);
  return *n;
}

Checked<int64_t> OptionalInt(const InPacketT& in, const char* key, int64_t absent,
                             const cust_error::Error& err, int64_t lo, int64_t hi) {
  // An absent or non-number value takes `absent`, and only a number outside [lo, hi] is `err`.
  auto n = IntOf(in.Param, key, lo, hi).Or(absent);
  if (!n) return Refuse(err);
  return *n;
}

Checked<int64_t> EngineTimeOf(const InPacketT& in, int64_t mode, int64_t t, const char* nsKey,
                              const cust_error::Error& err) {
  // Any mode but 0 returns `t` unchanged, and the nanosecond field is not read at all.
  if (mode != 0) return t;
  // Without a nanosecond key the remainder is 0.
  auto ns = nsKey == nullptr ? Checked<int64_t>(0) : OptionalInt(in, nsKey, 0, err);
  if (!ns) return Refused(ns);
  auto time = EngineTime(mode, t, *ns);
  // Only the overflow of t * 1000000 + ns reaches this refusal.
  if (!time) return Refuse(err);
  return *time;
}

Checked<OpenBaseT> OpenBaseOf(SessionT& session, const std::string& name, bool always) {
  auto base = BaseOf(name);
  if (!base) return Refused(base);
  auto db = EngineOf(session, **base, name, always);
  if (!db) return Refused(db);
  return OpenBaseT{std::move(*base), std::move(*db)};
}

Checked<OpenBaseT> HeldBaseOf(SessionT& session, const std::string& name) {
  auto base = NamedBase(name);
  if (!base) return Refused(base);
  // The engine is always connected for the socket, even when it is already open.
  auto db = EngineOf(session, **base, name, /*always=*/true);
  if (!db) return Refused(db);
  return OpenBaseT{std::move(*base), std::move(*db)};
}

Checked<SeriesRequestT> SeriesRequestOf(const InPacketT& in, SessionT& session, bool always) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto id = SeriesIdOf(in);
  if (!id) return Refused(id);
  // The name is used to open the base before it is moved into the request.
  auto open = OpenBaseOf(session, *name, always);
  if (!open) return Refused(open);
  return SeriesRequestT{std::move(*name), *id, std::move(open->base), std::move(open->db)};
}

Checked<velkorn::ReadSeriesT> ReadSeriesOf(velkorn::Velkorn& db, int64_t id) {
  auto s = db.FindSeries(id);
  // A series the engine finds but does not mark known is refused the same as a missing one.
  if (!s || !s->known) return Refuse(cust_error::IncorrectSeriesId);
  return std::move(*s);
}

nlohmann::ordered_json BaseRecordJson(velkorn::BaseT& base) {
  return BaseJson(base.LockedRecord());
}

}  // namespace korvald::web_client_api
