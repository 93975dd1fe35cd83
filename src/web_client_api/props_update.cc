#include "web_client_api/props_update.h"

#include <string>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/looping.h"
#include "cust_error/catalogue.h"
#include "web_client_api/json_int.h"
#include "web_client_api/props_params.h"

namespace korvald::web_client_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::PrjError;
using cust_error::Status;
using json = nlohmann::ordered_json;

// The "web_client_api" keys: each key present with its type is added to the change, which
// refuses a port outside 0..65535 (one beyond the 64-bit range too), an address that is no IP
// address and a time-out that does not parse or is shorter than the minimum. A port of another
// type is left out.
Status AddWebClientApi(config::SettingsChangeT& change, const json& obj) {
  config::WebClientApiKeysT keys;
  keys.Enable = params::Bool(params::Member(obj, "enable"));
  keys.Address = params::Text(params::Member(obj, "address"));
  const JsonIntT port = IntOf(obj, "port");
  if (!port.IsAbsent() && !port.Fits()) return Fail(cust_error::IncorrectPropIpPort);
  if (port.Fits()) keys.Port = *port.Get();
  keys.Timeout = params::Text(params::Member(obj, "timeout"));
  return change.WebClientApiKeys(keys);
}

// Adds one property to the change; a name that is no property adds nothing.
Status AddProperty(config::SettingsChangeT& change, const std::string& key, const json& value) {
  auto refuse = [](const PrjError& e) { return Status(Fail(e)); };
  if (key == "cpu") {
    auto n = IntOf(&value).Get();
    if (!n) return refuse(cust_error::IncorrectPropCPU);
    return change.CPU(*n);
  } else if (key == "port") {
    auto n = IntOf(&value).Get();
    if (!n || !change.Port(*n)) return refuse(cust_error::IncorrectPropIpPort);
  } else if (key == "address") {
    auto t = params::Text(&value);
    if (!t || !change.Address(*t)) return refuse(cust_error::IncorrectPropIpAddres);
  } else if (key == "db_path") {
    auto t = params::Text(&value);
    if (!t || !change.DbPath(*t)) return refuse(cust_error::IncorrectPropDbPath);
  } else if (key == "read_cache_size") {
    auto n = IntOf(&value).Get();
    if (!n) return refuse(cust_error::IncorrectPropReadCacheSize);
    return change.ReadCacheSize(*n);
  } else if (key == "base_auto_repair") {
    auto b = params::Bool(&value);
    if (!b) return refuse(cust_error::IncorrectAutoRepair);
    change.BaseAutoRepair(*b);
  } else if (key == "looping") {
    if (!value.is_object()) return {};
    // A type the check takes; no narrowing (256 + 2 is no 2).
    auto type = IntOf(value, "type", 0, config::kLoopTypeMax).Get();
    if (!type) return refuse(cust_error::IncorrectPropLoopingType);
    auto lt = params::Text(params::Member(value, "lt"));
    if (!lt) return refuse(cust_error::IncorrectPropLoopingDuration);
    return change.Looping(static_cast<uint8_t>(*type), *lt);
  } else if (key == "web_client_api") {
    if (!value.is_object()) return {};
    return AddWebClientApi(change, value);
  }
  return {};
}

}  // namespace

HandlerResult updateProps(const InPacketT& in, SessionT& /*session*/) {
  if (!in.Param.is_object()) return Refuse(cust_error::BadPacket);
  const json* inst = params::Object(params::Member(in.Param, "PropsInst"));
  if (inst == nullptr) return Refuse(cust_error::IncorrectPropInst);
  // Every key is checked before any is stored: a refused one leaves every setting as it was.
  config::SettingsChangeT change;
  for (const auto& [key, value] : inst->items()) {
    if (auto st = AddProperty(change, key, value); !st) return Refuse(st.error());
  }
  const config::CfgValuesT before = config::Cfg.Get();
  config::Cfg.Apply(change);
  // A change that cannot be written is taken back, so that what is in force is what the next
  // start reads; the client is told.
  if (auto st = config::Cfg.SaveOrRevert(before, config::Cfg.Get()); !st) {
    return Refuse(st.error());
  }
  return json{{"PropsInst", *inst}};
}

}  // namespace korvald::web_client_api
