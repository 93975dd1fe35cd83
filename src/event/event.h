// EventT, OutPacketT and the event kinds: what the event bus carries to the websocket clients.
//
// JSON forms (written in declaration order; `p` in ascending key order):
//   EventT      {"type": <kind>, "event": <payload>}
//   OutPacketT  {"cmd": <text>, "id": <text>, "p": {<key>: <value>, ...}, "code": <int>,
//                "desc": <text>}
// Every publisher's payload is an OutPacketT, or the web API's reply record of the same shape.
// The kinds are sent to clients as numbers: never renumber.
//
// Thread-safety: plain values; distinct objects are independent, a shared const object is safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace korvald::event {

enum EventKind : int64_t {
  AddBase = 0,
  RemoveBase = 1,
  UpdateBase = 2,
  AddSeries = 3,
  RemoveSeries = 4,
  UpdateSeries = 5,
  AddUser = 6,
  RemoveUser = 7,
  UpdateUser = 8,
  UpdateProps = 9,
  BaseStatus = 10,
  AddTask = 11,
  RemoveTask = 12,
  UpdateTask = 13,
  TaskStatus = 14,
  BaseRepairStatus = 15,
  AddSchedule = 16,
  RemoveSchedule = 17,
  UpdateSchedule = 18,
  AddGroup = 19,
  UpdateGroup = 20,
  RemoveGroup = 21,
  AddGroupTags = 22,
  RemoveGroupTags = 23,
};

struct OutPacketT {
  std::string Command;                                  // "cmd"
  std::string Id;                                       // "id"
  std::map<std::string, nlohmann::ordered_json> Param;  // "p"
  int64_t Code = 0;                                     // "code"
  std::string Description;                              // "desc"
};

struct EventT {
  int64_t Type = 0;              // "type": the kind
  nlohmann::ordered_json Event;  // "event": the payload
};

void to_json(nlohmann::ordered_json& j, const OutPacketT& p);
void to_json(nlohmann::ordered_json& j, const EventT& e);

}  // namespace korvald::event
