// Base commands that bind bases to the connection and report them: open (2), close (7), one
// base (3) and every base (4). Create, remove and update are in base_admin.cc, repair in
// repair_command.cc.
//
// Open and close keep one holding in DBs per base name and connection: every base id of the
// connection that names a base carries the same DBs key, dbName counts those ids, the first open
// takes the holding and the last close gives it back.
#include <optional>

#include "Velkorn/bases.h"
#include "Velkorn/logger/client_mistake.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/logger/printable.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"
#include "tcp_clien_api/serve_command.h"

namespace korvald::tcp_clien_api {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Status;
using lintra::LintraT;

velkorn::BaseRecordT DescribedRecord(velkorn::BaseT& base) { return base.LockedRecord(); }

void AddBaseDescription(LintraT& w, const velkorn::BaseRecordT& base) {
  w.AddString(base.Name);
  w.AddString(base.Path);
  w.AddString(base.Comment);
  w.AddInt(base.Status);
  w.AddByte(base.Looping.Type);
  w.AddString(base.Looping.Lt);
  w.AddString(base.DbSize);
  w.AddString(base.FsType);
  w.AddByte(base.AutoAddSeries ? 1 : 0);
  w.AddByte(base.AutoSave ? 1 : 0);
  w.AddString(base.AutoSaveDuration);
  w.AddString(base.AutoSaveInterval);
}

void PublishBaseEvent(event::EventKind kind, const char* cmd,
                      std::map<std::string, nlohmann::ordered_json> param) {
  event::OutPacketT p;
  p.Command = cmd;
  p.Param = std::move(param);
  event::EventT ev;
  ev.Type = kind;
  ev.Event = p;
  event::Event().Publish(std::move(ev), event::EventSystemT::kNoKey);
}

namespace {

// A client can ask again and again for a base that cannot be opened or closed.
const logger::ClientLineT kBaseOpenFailures(logger::Level::kError);
const logger::ClientLineT kBaseCloseFailures(logger::Level::kError);

// The key that the connection's other base ids of `name` carry; false when none does.
bool FindKey(const BaseIdMap& dbs, const std::string& name, int64_t* key) {
  for (const auto& [id, pair] : dbs) {
    if (pair.name == name) {
      *key = pair.key;
      return true;
    }
  }
  return false;
}

// A base the client named that does not exist, or one that is broken or under repair, is the
// client's mistake (logger/client_mistake.h); anything else is the operator's to look at (what
// the system refused is logged where it happened, with its file): an ERROR, once a minute per
// client.
void LogOpenRefused(const CommandRequest& rq, const std::string& name, const Error& e) {
  const logger::ClientT who = rq.Client();
  const std::string line = "client " + logger::ClientName(rq.user.Login, rq.address) +
                           " cannot open base \"" + logger::Printable(name) + "\": " + e.Message();
  if (e.Is(cust_error::IncorrectBaseName) || e.Is(cust_error::BaseCorrupted) ||
      e.Is(cust_error::BaseBusy)) {
    static const logger::ClientLineT mistakes(logger::Level::kInfo);
    logger::LogClientMistake(mistakes, who, line);
    return;
  }
  static const logger::ClientLineT refusals(logger::Level::kError);
  refusals.Log(who, line);
}

}  // namespace

namespace body {

// The connection's lock (which the queue writer holds for the whole of a packet) and the lock of
// DBs (held across another base's open or close) are taken here on the blocking pool. The
// command's coroutine, the only one that changes the maps, waits for the body.
CommandResult BaseOpen(CommandRequest& rq) {
  auto id = rq.fields.GetInt();
  if (!id) return Fail(cust_error::BaseIncorrectId);
  auto name = rq.fields.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  BufferT& buf = rq.conn;
  if (buf.Dbs.count(*id)) return Fail(cust_error::BaseIdBusy);
  LOG_DEBUG("tcp: open base - " + rq.remote + "->" + *name);

  std::optional<int64_t> sharedKey;
  {
    std::lock_guard lk(buf.mtx);
    auto it = buf.dbName.find(*name);
    int64_t key = 0;
    if (it != buf.dbName.end() && it->second > 0 && FindKey(buf.Dbs, *name, &key)) {
      ++it->second;
      sharedKey = key;
    }
  }
  const bool shared = sharedKey.has_value();
  int64_t key = sharedKey.value_or(0);
  if (!shared) {
    // DBs is called without the connection's lock: a first open may take long.
    auto got = DBs().Connect(*name);
    if (!got) {
      LogOpenRefused(rq, *name, got.error());
      return Fail(got.error());
    }
    std::lock_guard lk(buf.mtx);
    buf.dbName[*name] = 1;
    key = *got;
  }
  auto db = DBs().Get(key);
  if (!db) {
    // Nothing is recorded: give back what this open took.
    kBaseOpenFailures.Log(rq.Client(), db.error().Message());
    {
      std::lock_guard lk(buf.mtx);
      auto it = buf.dbName.find(*name);
      if (it != buf.dbName.end() && --it->second <= 0) buf.dbName.erase(it);
    }
    if (!shared) {
      if (auto st = DBs().Disconnect(key); !st) {
        kBaseOpenFailures.Log(rq.Client(), st.error().Message());
      }
    }
    return Fail(db.error());
  }
  std::lock_guard lk(buf.mtx);
  dbPair pair;
  pair.Db = *db;
  pair.key = key;
  pair.name = *name;
  buf.Dbs[*id] = std::move(pair);
  return CommandReply::Ack();
}

// The records are copied under their own locks: a base being opened holds its lock for the
// whole open.
CommandResult BaseGetInfo(CommandRequest& rq) {
  auto name = rq.fields.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  auto b = velkorn::Bases.Get(*name);
  // A plain text, with no code.
  if (!b) return Fail(Error::Plain("base not found"));
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  AddBaseDescription(w, DescribedRecord(**b));
  return CommandReply::Data(std::move(w));
}

CommandResult BaseGetList(CommandRequest&) {
  std::vector<velkorn::BaseRecordT> bases;
  for (const auto& b : velkorn::Bases.GetList()) bases.push_back(DescribedRecord(*b));
  auto w = LintraT::NewFlow(static_cast<int8_t>(kResponseGood), -1);
  w.AddInt(static_cast<int64_t>(bases.size()));
  for (const auto& b : bases) AddBaseDescription(w, b);
  return CommandReply::Data(std::move(w));
}

// Runs on the blocking pool, after the command layer waited for the queue writer to let go of
// the base id. The release and the removal of the base id are one hold of the connection's lock,
// so the queue writer applies no packet to this id after the lock is taken; the release may close
// the base.
CommandResult BaseClose(CommandRequest& rq) {
  auto id = rq.fields.GetInt();
  BufferT& buf = rq.conn;
  // Only this command's coroutine changes Dbs, and it waits for this body: no lock to find.
  auto it = id ? buf.Dbs.find(*id) : buf.Dbs.end();
  if (it == buf.Dbs.end()) return Fail(cust_error::BaseIncorrectId);
  const int64_t baseId = *id;
  LOG_DEBUG("tcp: close base - " + rq.remote + "->" + it->second.name);
  std::lock_guard lk(buf.mtx);
  auto entry = buf.Dbs.find(baseId);
  if (entry == buf.Dbs.end()) return CommandReply::Ack();
  const std::string& base = entry->second.name;
  bool last = true;
  if (auto n = buf.dbName.find(base); n != buf.dbName.end()) {
    last = --n->second <= 0;
    if (last) buf.dbName.erase(n);
  }
  cust_error::Status closed;
  if (last) {
    if (auto st = DBs().Disconnect(entry->second.key, &closed); !st) {
      kBaseCloseFailures.Log(rq.Client(), st.error().Message());
      return Fail(st.error());
    }
  }
  buf.Dbs.erase(entry);
  // The base id is closed; a base whose close could not write everything back is told, not
  // acknowledged (it is broken now and repaired before its next open).
  if (!closed) return Fail(closed.error());
  return CommandReply::Ack();
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
