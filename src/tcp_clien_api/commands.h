// The command table of the TCP protocol: every command code a logged-in client may send, what
// follows the code byte, the permission flag the dispatcher requires before it runs, and how it
// is served. The codes are the protocol: persisted in every client, never renumber.
//
//   request  none:   the code byte alone
//            packet: a request packet (framing.h) of field-stream fields
//            raw:    a request packet holding a raw row packet (row_packet.h), whose base id is
//                    looked at before the rest is read (request_read.h)
//   served   a body (command_body.h) that ServeCommand runs where `on` says, with the one wait
//            of the command layer that `wait` names, if any (command_waits.h); code 0 has no
//            body and ends the command loop. No command reads from or writes to the socket
//            itself.
// Codes 37 to 39 and 47 to 255 have no command ("unknown packet").
//
// Thread-safety: immutable tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "tcp_clien_api/command_body.h"
#include "tcp_clien_api/context.h"
#include "users/user.h"

namespace korvald::tcp_clien_api {

enum Cmd : uint8_t {
  Disconnect = 0,
  BaseCreate = 1,
  BaseOpen = 2,
  BaseGetInfo = 3,
  BaseGetList = 4,
  BaseRemove = 5,
  BaseUpdate = 6,
  BaseClose = 7,
  SeriesCreate = 8,
  SeriesRemove = 9,
  SeriesUpdate = 10,
  SeriesGetAll = 11,
  SeriesGetInfo = 12,
  UserGetList = 13,
  UserGetInfo = 14,
  UserCreate = 15,
  UserRemove = 16,
  UserUpdate = 17,
  PropsGetList = 18,
  PropsGetInfo = 19,
  PropsSet = 20,
  DataGetBoundary = 21,
  DataGetCP = 22,
  DataGetFromCP = 23,
  DateGetRangeFromCP = 24,
  DateGetRangeDirection = 25,
  DataAddRow = 26,
  DataDeleteRow = 27,
  DataDeleteRows = 28,
  DataAddRowCache = 29,
  DataGetValueAtTime = 30,
  DataMathFunc = 31,
  DataAddRows = 32,
  DataGetLastValue = 33,
  SeriesGetInfoById = 34,
  GetAddRowCacheErrors = 35,
  BaseRepair = 36,
  GroupAdd = 40,
  GroupUpdate = 41,
  GroupDelete = 42,
  GroupGetAll = 43,
  GroupGetRefs = 44,
  GroupAddRefs = 45,
  GroupRemoveRefs = 46,
};

// Message types of the login phase.
enum LoginType : uint8_t {
  LoginGetKeys = 0,
  LoginValidPass = 1,
  RestoreSession = 2,
  SetClientMode = 5,  // not served: closes the connection like any unknown type
  GetProtocolVersion = 254,
};

enum class RequestKind : uint8_t { kNone, kPacket, kRaw };

// The waits of the command layer on the connection's coroutine, outside the body:
//   kQueueWriter  before the body, until the connection's queue writer lets go of the base id
//                 in the request's first field (the base close);
//   kQueueRoom    after the reply, the request's raw row packet goes to the connection's write
//                 queue, waiting while the queue is full (back-pressure: no further command is
//                 read meanwhile); a payload that cannot be read whole ends the command
//                 unanswered (the queued write).
// A command that waits, or whose request is raw, writes the replies held so far first.
enum class Wait : uint8_t { kNone, kQueueWriter, kQueueRoom };

struct CommandInfo {
  uint8_t code;
  std::string_view name;
  RequestKind request;
  // The flag the account needs, or nullptr.
  bool users::PermissionT::*flag;
  CommandBodyFn body = nullptr;
  RunOn on = RunOn::kPool;
  Wait wait = Wait::kNone;
};

// Whether the replies held so far are written before the command's request is read.
constexpr bool WritesHeldFirst(const CommandInfo& cmd) {
  return cmd.request == RequestKind::kRaw || cmd.wait != Wait::kNone;
}

// The entry of `code`, or nullptr for a code without a command.
const CommandInfo* FindCommand(uint8_t code);

}  // namespace korvald::tcp_clien_api
