/*
 * Carries out the steps the series commands share, and writes each step's error into the reply. A
 * caller chains BaseName, FindBase and HoldBase and stops at the first empty or null result.
 * Refuse resets "p" before FillError, so an error reply carries no earlier reply data.
 */
#include "web_client_api/series_common.h"

#include <mutex>

#include "Velkorn/bases.h"
#include "cust_error/catalogue.h"
#include "web_client_api/props_params.h"
#include "web_client_api/web_api_types/base_json.h"

namespace korvald::web_client_api::series_cmd {

bool Refuse(OutPacketT& out, const cust_error::Error& err, int64_t defaultCode) {
  out.Param = nlohmann::ordered_json::object();
  FillError(out, err, defaultCode);
  return false;
}

std::optional<std::string> BaseName(const nlohmann::ordered_json& p, OutPacketT& out) {
  if (!p.is_object()) {
    Refuse(out, cust_error::BadPacket);
    return std::nullopt;
  }
  auto name = params::Text(params::Member(p, "baseName"));
  if (!name) Refuse(out, cust_error::IncorrectBaseName);
  return name;
}

std::shared_ptr<velkorn::BaseT> FindBase(const std::string& name, OutPacketT& out) {
  auto base = velkorn::Bases.Get(name);
  // A name the registry does not know and a registry entry holding a null pointer both become
  // IncorrectBaseName.
  if (!base || *base == nullptr) {
    Refuse(out, cust_error::IncorrectBaseName);
    return nullptr;
  }
  return *base;
}

std::shared_ptr<velkorn::Velkorn> HoldBase(SessionT& session, velkorn::BaseT& base,
                                           const std::string& name, OutPacketT& out) {
  // EnsureBase gets the current engine so that it can reconnect a base that is held but whose
  // engine is closed.
  if (auto st = session.EnsureBase(base.Db(), name); !st) {
    Refuse(out, st.error());
    return nullptr;
  }
  // The base is held now; it is closed again only by a repair or a removal running beside us.
  std::shared_ptr<velkorn::Velkorn> db = base.Db();
  if (db == nullptr || db->IsClose()) {
    Refuse(out, cust_error::BaseNotOpened);
    return nullptr;
  }
  return db;
}

nlohmann::ordered_json BaseRecordJson(velkorn::BaseT& base) {
  velkorn::BaseRecordT r;
  {
    // Only the copy is taken under base.mx, and BaseJson runs after the lock is released.
    std::lock_guard lk(base.mx);
    r = base.Record();
  }
  return BaseJson(r);
}

}  // namespace korvald::web_client_api::series_cmd
