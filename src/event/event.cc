/*
 * Converts outgoing packets and events to ordered_json so that keys keep insertion order.
 * nlohmann's argument lookup finds these to_json overloads when a value is assigned.
 */
#include "event/event.h"

namespace korvald::event {

void to_json(nlohmann::ordered_json& j, const OutPacketT& p) {
  j = nlohmann::ordered_json::object();
  j["cmd"] = p.Command;
  j["id"] = p.Id;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Param) params[k] = v;  // ascending: the map's order
  j["p"] = std::move(params);
  j["code"] = p.Code;
  j["desc"] = p.Description;
}

void to_json(nlohmann::ordered_json& j, const EventT& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.Type;
  j["event"] = e.Event;
}

}  // namespace korvald::event
