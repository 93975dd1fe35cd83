#include "web_client_api/data_target.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"
#include "web_client_api/data_params.h"

namespace korvald::web_client_api {

void Reject(OutPacketT& out, const cust_error::Error& err) {
  out.Param = nlohmann::ordered_json::object();
  FillError(out, err, -1);
}

bool RequestIsObject(const InPacketT& in, OutPacketT& out) {
  out.Param = nlohmann::ordered_json::object();
  if (in.Param.is_object()) return true;
  Reject(out, cust_error::BadPacket);
  return false;
}

std::optional<std::string> BaseNameOf(const InPacketT& in, OutPacketT& out) {
  auto name = TextParam(in.Param, "baseName");
  if (!name) Reject(out, cust_error::IncorrectBaseName);
  return name;
}

std::optional<int64_t> SeriesIdOf(const InPacketT& in, OutPacketT& out) {
  auto text = TextParam(in.Param, "seriesId");
  std::optional<int64_t> id = text ? ParseDecimal(*text) : std::nullopt;
  if (!id) Reject(out, cust_error::IncorrectSeriesId);
  return id;
}

std::shared_ptr<velkorn::BaseT> BaseOf(const std::string& name, OutPacketT& out) {
  auto base = velkorn::Bases.Get(name);
  if (!base) {
    Reject(out, base.error());
    return nullptr;
  }
  return *base;
}

std::shared_ptr<velkorn::Velkorn> EngineOf(SessionT& session, const velkorn::BaseT& base,
                                           const std::string& name, OutPacketT& out, bool always) {
  std::shared_ptr<velkorn::Velkorn> db = base.Db();
  if (always || db == nullptr || db->IsClose()) {
    if (auto st = session.EnsureBase(db, name); !st) {
      Reject(out, st.error());
      return nullptr;
    }
    db = base.Db();
  }
  // Closed between the connect and now (a last holder let go): the engine refuses every use.
  if (db == nullptr || db->IsClose()) {
    Reject(out, cust_error::BaseNotOpened);
    return nullptr;
  }
  return db;
}

std::optional<velkorn::SeriesT> SeriesOf(velkorn::Velkorn& db, int64_t id, OutPacketT& out) {
  auto s = db.Series().Load(id);
  if (!s) Reject(out, cust_error::IncorrectSeriesId);
  return s;
}

std::optional<int64_t> RequiredInt(const InPacketT& in, const char* key,
                                   const cust_error::Error& err, OutPacketT& out, int64_t lo,
                                   int64_t hi) {
  auto n = IntOf(in.Param, key, lo, hi).Get();
  if (!n) Reject(out, err);
  return n;
}

std::optional<int64_t> OptionalInt(const InPacketT& in, const char* key, int64_t absent,
                                   const cust_error::Error& err, OutPacketT& out, int64_t lo,
                                   int64_t hi) {
  auto n = IntOf(in.Param, key, lo, hi).Or(absent);
  if (!n) Reject(out, err);
  return n;
}

std::optional<int64_t> EngineTimeOf(const InPacketT& in, int64_t mode, int64_t t, const char* nsKey,
                                    const cust_error::Error& err, OutPacketT& out) {
  if (mode != 0) return t;
  auto ns = nsKey == nullptr ? std::optional<int64_t>(0) : OptionalInt(in, nsKey, 0, err, out);
  if (!ns) return std::nullopt;
  auto time = EngineTime(mode, t, *ns);
  if (!time) Reject(out, err);
  return time;
}

std::optional<OpenBaseT> OpenBaseOf(SessionT& session, const std::string& name, OutPacketT& out,
                                    bool always) {
  auto base = BaseOf(name, out);
  if (!base) return std::nullopt;
  auto db = EngineOf(session, *base, name, out, always);
  if (!db) return std::nullopt;
  return OpenBaseT{std::move(base), std::move(db)};
}

std::optional<SeriesRequestT> SeriesRequestOf(const InPacketT& in, OutPacketT& out,
                                              SessionT& session, bool always) {
  if (!RequestIsObject(in, out)) return std::nullopt;
  auto name = BaseNameOf(in, out);
  if (!name) return std::nullopt;
  auto id = SeriesIdOf(in, out);
  if (!id) return std::nullopt;
  auto open = OpenBaseOf(session, *name, out, always);
  if (!open) return std::nullopt;
  return SeriesRequestT{std::move(*name), *id, std::move(open->base), std::move(open->db)};
}

}  // namespace korvald::web_client_api
