// Property commands: the property list (18), one property (19) and a change (20) of the
// configuration in memory through its setters; the file is not written.
//
// Properties and their fields (S text, I integer, B raw byte):
//   "cpu" I   "port" I   "address" S   "db_path" S   "read_cache_size" I
//   "looping" B type, S life time   "baseAutoRepair" B (change only)
//   "web_client_api" S address, I port, B enable, and for a change S time-out
#include <nlohmann/json.hpp>

#include "Velkorn/Config/cfg.h"
#include "event/event.h"
#include "event/event_system.h"
#include "lintra/lintra.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;
using lintra::LintraT;
using nlohmann::ordered_json;

// A property change read from the request: the setter to call and the value for the event, or
// the text of the error packet.
struct ChangeT {
  std::string error;  // empty when the fields were read
  ordered_json value;
  std::function<Status()> apply;  // empty for a name without a property
};

ChangeT ReadChange(const std::string& name, LintraT& r) {
  ChangeT c;
  if (name == "cpu") {
    auto v = r.GetInt();
    if (!v) return {"incorrect cpu value", {}, {}};
    c.value = *v;
    c.apply = [v = *v] { return config::Cfg.SetCPU(v); };
  } else if (name == "port") {
    auto v = r.GetInt();
    if (!v) return {"invalid port value", {}, {}};
    c.value = *v;
    c.apply = [v = *v] { return config::Cfg.SetPort(v); };
  } else if (name == "address") {
    auto v = r.GetString();
    if (!v) return {"invalid ip address", {}, {}};
    c.value = *v;
    c.apply = [v = *v] { return config::Cfg.SetAddress(v); };
  } else if (name == "db_path") {
    auto v = r.GetString();
    if (!v) return {"incorrect data base path", {}, {}};
    c.value = *v;
    // A refused folder gets the field's own error text.
    c.apply = [v = *v]() -> Status {
      if (!config::Cfg.SetDbPath(v))
        return Fail(cust_error::Error::Plain("incorrect data base path"));
      return Status{};
    };
  } else if (name == "read_cache_size") {
    auto v = r.GetInt();
    if (!v) return {"invalid value read_cache_size properties", {}, {}};
    c.value = *v;
    c.apply = [v = *v] { return config::Cfg.SetReadCacheSize(v); };
  } else if (name == "looping") {
    auto type = r.GetByte();
    if (!type) return {"invalid looping type", {}, {}};
    auto lt = r.GetString();
    if (!lt) return {"invalid looping duration", {}, {}};
    c.value = ordered_json::object();
    c.value["lt"] = *lt;
    c.value["type"] = *type;
    c.apply = [type = *type, lt = *lt] { return config::Cfg.SetLooping(type, lt); };
  } else if (name == "web_client_api") {
    auto address = r.GetString();
    if (!address) return {"invalid ip address", {}, {}};
    auto port = r.GetInt();
    if (!port) return {"invalid port value", {}, {}};
    auto enable = r.GetByte();
    if (!enable) return {"invalid enabled value", {}, {}};
    auto timeout = r.GetString();
    if (!timeout) return {"invalid timeout value", {}, {}};
    c.value = ordered_json::object();
    c.value["address"] = *address;
    c.value["enable"] = *enable != 0;
    c.value["port"] = *port;
    c.value["timeout"] = *timeout;
    c.apply = [a = *address, p = *port, e = *enable != 0, t = *timeout] {
      return config::Cfg.SetWebClientApi(e, p, a, t);
    };
  } else if (name == "baseAutoRepair") {
    auto v = r.GetByte();
    if (!v) return {"incorrect auto repair flag", {}, {}};
    c.value = *v != 0;
    c.apply = [v = *v != 0] {
      config::Cfg.SetBaseAutoRepair(v);
      return Status{};
    };
  }
  return c;
}

}  // namespace

namespace body {

CommandResult PropsGetList(CommandRequest&) {
  config::CfgValuesT v = config::Cfg.Get();
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddString(v.Address);
  w.AddInt(v.Port);
  w.AddString(v.DbPath);
  w.AddInt(v.CPU);
  w.AddInt(v.ReadCacheSize);
  w.AddString(v.WebClientApi.Address);
  w.AddInt(v.WebClientApi.Port);
  w.AddByte(v.WebClientApi.Enable ? 1 : 0);
  w.AddByte(static_cast<uint8_t>(v.Looping.Type));
  w.AddString(v.Looping.Lt);
  return CommandReply::Data(std::move(w));
}

// A name without a property answers an empty data packet.
CommandResult PropsGetInfo(CommandRequest& rq) {
  auto name = rq.fields.GetString();
  if (!name || name->empty()) return Fail(Error::Plain("incorrect property name"));
  config::CfgValuesT v = config::Cfg.Get();
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  if (*name == "cpu") {
    w.AddInt(v.CPU);
  } else if (*name == "port") {
    w.AddInt(v.Port);
  } else if (*name == "address") {
    w.AddString(v.Address);
  } else if (*name == "db_path") {
    w.AddString(v.DbPath);
  } else if (*name == "read_cache_size") {
    w.AddInt(v.ReadCacheSize);
  } else if (*name == "looping") {
    w.AddByte(static_cast<uint8_t>(v.Looping.Type));
    w.AddString(v.Looping.Lt);
  } else if (*name == "web_client_api") {
    w.AddString(v.WebClientApi.Address);
    w.AddInt(v.WebClientApi.Port);
    w.AddByte(v.WebClientApi.Enable ? 1 : 0);
  }
  return CommandReply::Data(std::move(w));
}

// A name without a property is acknowledged and announced with no member.
CommandResult PropsSet(CommandRequest& rq) {
  auto name = rq.fields.GetString();
  if (!name || name->empty()) return Fail(Error::Plain("incorrect property name"));
  ChangeT c = ReadChange(*name, rq.fields);
  if (!c.error.empty()) return Fail(Error::Plain(c.error));
  if (c.apply) {
    if (auto st = c.apply(); !st) return Fail(st.error());
  }
  ordered_json inst = ordered_json::object();
  if (c.apply) inst[*name] = c.value;
  return CommandReply::Ack().Then([inst = std::move(inst)] {
    event::OutPacketT p;
    p.Command = "updateProps";
    p.Param["PropsInst"] = inst;
    event::EventT ev;
    ev.Type = event::UpdateProps;
    ev.Event = p;
    event::Event().Publish(std::move(ev), event::EventSystemT::kNoKey);
  });
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
