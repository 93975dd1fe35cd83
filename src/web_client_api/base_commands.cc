/*
 * Handles the websocket commands that connect, disconnect, read, remove and repair a base, and
 * registers them together with the add and update handlers of base_edit.cc. Each handler here
 * first reads the base name from the request and passes on that step's refusal when it fails. The
 * handlers then call the session or the registry, velkorn::Bases. On success they answer with an
 * empty object, the base record, or the request's own parameters.
 */
#include <mutex>
#include <nlohmann/json.hpp>

#include "Velkorn/base_status.h"
#include "Velkorn/bases.h"
#include "Velkorn/repair.h"
#include "cust_error/catalogue.h"
#include "web_client_api/base_handlers.h"
#include "web_client_api/commands.h"
#include "web_client_api/data_target.h"
#include "web_client_api/web_api_types/base_json.h"

namespace korvald::web_client_api {

using json = nlohmann::ordered_json;

HandlerResult doConnect(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  if (auto st = session.ConnectBase(*name); !st) return Refuse(st.error());
  return json::object();
}

HandlerResult doDisconnect(const InPacketT& in, SessionT& session) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  if (auto st = session.DisconnectBase(*name); !st) return Refuse(st.error());
  return json::object();
}

HandlerResult getBase(const InPacketT& in, SessionT&) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto base = BaseOf(*name);
  if (!base) return Refused(base);
  return json{{"BaseInst", BaseRecordJson(**base)}};
}

HandlerResult removeBase(const InPacketT& in, SessionT&) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  if (auto st = velkorn::Bases.Remove(*name); !st) {
    // Every refusal is reported under -1, with the error's full text.
    return Refuse(RefusalT{-1, st.error().Message()});
  }
  return in.Param;
}

HandlerResult repairBase(const InPacketT& in, SessionT&) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto base = NamedBase(*name);
  if (!base) return Refused(base);
  bool open = false;
  {
    // The record's mutex is held only while Status is read, so the result can be stale by the time
    // the repair is asked to start.
    std::lock_guard lk((*base)->mx);
    open = velkorn::HasStatus((*base)->Status, velkorn::BASE_CONNECTED);
  }
  if (open) return Refuse(cust_error::IncorrectBaseStatus);
  // The repair runs on in the background; its progress and end reach every socket as events.
  // A refusal to start (a connection made meanwhile, a repair already running) is reported here.
  if (auto st = velkorn::StartRepairBase(*base); !st) return Refuse(st.error());
  return json::object();
}

// Names are std::map keys, so they are exact and case-sensitive, and a name assigned twice keeps
// only its last handler.
void RegisterBaseCommands(HandlerMap& handlers) {
  handlers["connectBase"] = doConnect;
  handlers["disconnectBase"] = doDisconnect;
  handlers["getBase"] = getBase;
  handlers["addBase"] = addBase;
  handlers["updateBase"] = updateBase;
  handlers["removeBase"] = removeBase;
  handlers["repairBase"] = repairBase;
}

}  // namespace korvald::web_client_api
