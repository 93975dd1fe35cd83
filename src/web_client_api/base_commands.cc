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

bool doConnect(const InPacketT& in, OutPacketT& out, SessionT& session) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  if (auto st = session.ConnectBase(*name); !st) {
    Reject(out, st.error());
    return false;
  }
  return true;
}

bool doDisconnect(const InPacketT& in, OutPacketT& out, SessionT& session) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  if (auto st = session.DisconnectBase(*name); !st) {
    Reject(out, st.error());
    return false;
  }
  return true;
}

bool getBase(const InPacketT& in, OutPacketT& out, SessionT&) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  auto base = BaseOf(*name, out);
  if (!base) return false;
  velkorn::BaseRecordT rec;
  {
    std::lock_guard lk(base->mx);
    rec = base->Record();
  }
  out.Param = {{"BaseInst", BaseJson(rec)}};
  return true;
}

bool removeBase(const InPacketT& in, OutPacketT& out, SessionT&) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  if (auto st = velkorn::Bases.Remove(*name); !st) {
    // Every refusal is reported under -1, with the error's full text.
    out.Code = -1;
    out.Description = st.error().Message();
    return false;
  }
  out.Param = in.Param;
  return true;
}

bool repairBase(const InPacketT& in, OutPacketT& out, SessionT&) {
  if (!RequestIsObject(in, out)) return false;
  auto name = BaseNameOf(in, out);
  if (!name) return false;
  auto base = velkorn::Bases.Get(*name);
  if (!base) {
    Reject(out, cust_error::IncorrectBaseName);
    return false;
  }
  bool open = false;
  {
    std::lock_guard lk((*base)->mx);
    open = velkorn::HasStatus((*base)->Status, velkorn::BASE_CONNECTED);
  }
  if (open) {
    Reject(out, cust_error::IncorrectBaseStatus);
    return false;
  }
  // The repair runs on in the background; its progress and end reach every socket as events.
  // A refusal to start (a connection made meanwhile, a repair already running) is reported here.
  if (auto st = velkorn::StartRepairBase(*base); !st) {
    Reject(out, st.error());
    return false;
  }
  return true;
}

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
