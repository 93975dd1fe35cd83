// Base commands that change the catalogue of bases: create (1), remove (5) and update (6). Each
// answers, then tells every websocket session about the change ("addBase", "removeBase",
// "updateBase").
//
// Requests are positional: a field the packet does not hold takes the default named below. Base
// names must pass ValidName (BaseIncorrectName); folders are settled and checked as the base
// registry settles them (BaseInvalidPath for the program's own folders and reserved system ones).
#include <filesystem>
#include <system_error>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/looping.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/valid_name.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "tcp_clien_api/base_common.h"
#include "tcp_clien_api/blocking.h"
#include "tcp_clien_api/framing.h"
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using lintra::LintraT;
using nlohmann::ordered_json;

constexpr const char* kDefaultFsType = "fs_mp";
constexpr const char* kDefaultSize = "500GB";

bool GoodName(const std::string& name) { return !name.empty() && util::ValidName(name); }

// The absolute, cleaned form of a folder, without a trailing "/": "db", "db/" and "./db" are one.
std::string AbsClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string s = (ec ? fs::path(path) : abs).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The nearest folder of `path` that exists: the volume a folder yet to be made will lie on.
std::string NearestExisting(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::path(AbsClean(path));
  while (p.has_parent_path() && p != p.parent_path() && !fs::exists(p, ec)) p = p.parent_path();
  return p.string();
}

// The looping of a request: the type byte (a type a base takes, else IncorrectPropLoopingType),
// then the life time text (when the type is present). An empty text is no life time; another one
// must be a duration.
Result<velkorn::BaseLoopingT> ReadLooping(LintraT& r) {
  velkorn::BaseLoopingT l;
  l.Type = 0;
  auto type = r.GetByte();
  if (!type) return l;
  if (*type > config::kRecordLoopTypeMax) return Fail(cust_error::IncorrectPropLoopingType);
  l.Type = *type;
  auto lt = r.GetString();
  if (!lt || lt->empty()) return l;
  auto d = util::ParseDuration(*lt);
  if (!d) return Fail(d.error());
  l.Lt = *lt;
  l.LifeTime = *d;
  return l;
}

ordered_json LoopingJson(const velkorn::BaseLoopingT& l) {
  ordered_json j;
  j["type"] = l.Type;
  j["lt"] = l.Lt;
  return j;
}

bool ReadFlag(LintraT& r) { return r.GetByte().value_or(0) != 0; }

}  // namespace

HandlerResult fBaseCreate(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  velkorn::BaseRecordT rec;
  rec.Name = r.GetString().value_or("");
  if (!GoodName(rec.Name)) {
    co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  }
  rec.Comment = r.GetString().value_or("");
  rec.Path = r.GetString().value_or("");
  if (rec.Path.empty()) rec.Path = config::Cfg.DbPath();
  rec.FsType = r.GetString().value_or("");
  if (rec.FsType.empty()) rec.FsType = kDefaultFsType;
  rec.DbSize = r.GetString().value_or("");
  if (rec.DbSize.empty()) rec.DbSize = kDefaultSize;
  auto looping = ReadLooping(r);
  if (!looping) co_return co_await SendError(ctx.stream, looping.error());
  rec.Looping = *looping;
  rec.AutoAddSeries = ReadFlag(r);
  rec.AutoSave = ReadFlag(r);
  rec.AutoSaveDuration = r.GetString().value_or("");
  rec.AutoSaveInterval = r.GetString().value_or("");

  // The registry settles and checks the folder, gives the uid and the rows per block.
  auto add = [rec] { return velkorn::Bases.Add(rec); };
  if (auto st = co_await RunBlocking(std::move(add)); !st) {
    co_return co_await SendError(ctx.stream, st.error());
  }
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  ordered_json inst;
  inst["name"] = rec.Name;
  inst["comment"] = rec.Comment;
  inst["path"] = rec.Path;  // as received (or db_path), not the folder settled on
  inst["fs"] = rec.FsType;
  inst["db_size"] = rec.DbSize;
  inst["looping"] = LoopingJson(rec.Looping);
  inst["auto_save"] = rec.AutoSave;
  inst["auto_add_series"] = rec.AutoAddSeries;
  inst["auto_save_duration"] = rec.AutoSaveDuration;
  inst["auto_save_interval"] = rec.AutoSaveInterval;
  PublishBaseEvent(event::AddBase, "addBase", {{"BaseInst", std::move(inst)}});
  co_return Status{};
}

HandlerResult fBaseRemove(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  auto remove = [n = *name] { return velkorn::Bases.Remove(n); };
  if (auto st = co_await RunBlocking(std::move(remove)); !st) {
    const bool inUse = st.error().Is(cust_error::BaseInUsed);
    co_return co_await SendError(ctx.stream,
                                 inUse ? cust_error::BaseInUsed : cust_error::BaseIncorrectName);
  }
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  PublishBaseEvent(event::RemoveBase, "removeBase", {{"baseName", *name}});
  co_return Status{};
}

// A shorter packet resets the properties whose fields are missing, except the name, the folder
// and the size text, which stay. Name and folder change only through the registry's Move, which
// settles the folder: the live record takes both from it, never the text as received.
HandlerResult fBaseUpdate(CommandContext& ctx) {
  auto pack = co_await GetPacket(ctx.reader);
  if (!pack) co_return Fail(pack.error());
  LintraT r(*pack);
  auto name = r.GetString();
  if (!name) co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  using Found = Result<std::pair<std::shared_ptr<velkorn::BaseT>, velkorn::BaseRecordT>>;
  auto get = [n = *name]() -> Found {
    auto b = velkorn::Bases.Get(n);
    if (!b) return Fail(b.error());
    std::lock_guard lk((*b)->mx);
    return std::make_pair(*b, (*b)->Record());
  };
  auto found = co_await RunBlocking(std::move(get));
  if (!found) co_return co_await SendError(ctx.stream, found.error());
  const std::shared_ptr<velkorn::BaseT> base = found->first;
  const velkorn::BaseRecordT cur = std::move(found->second);

  auto newName = r.GetString();
  auto comment = r.GetString();
  auto newPath = r.GetString();
  const std::string toName = newName && !newName->empty() ? *newName : cur.Name;
  if (!GoodName(toName)) {
    co_return co_await SendError(ctx.stream, cust_error::BaseIncorrectName);
  }
  const bool pathGiven = newPath && !newPath->empty();
  const std::string toPath = pathGiven ? *newPath : cur.Path;
  // The folder the base would live in, checked before anything else looks at it.
  std::string folder = cur.Path;
  if (pathGiven) {
    auto settle = [toPath, toName] { return velkorn::Bases.SettleFolder(toPath, toName); };
    auto settled = co_await RunBlocking(std::move(settle));
    if (!settled) co_return co_await SendError(ctx.stream, settled.error());
    folder = *settled;
  }

  velkorn::BaseT scratch;  // checks the new settings without touching the live record
  scratch.Path = NearestExisting(folder);
  auto sizeField = r.GetString();
  std::string dbSize = cur.DbSize;
  if (sizeField && *sizeField != cur.DbSize) {
    dbSize = sizeField->empty() ? kDefaultSize : *sizeField;
    auto check = [&scratch, dbSize] { return scratch.SetDbSize(dbSize); };
    if (auto st = co_await RunBlocking(std::move(check)); !st) {
      co_return co_await SendError(ctx.stream, st.error());
    }
  }
  const std::string eventSize = !sizeField ? "" : dbSize;
  auto looping = ReadLooping(r);
  if (!looping) co_return co_await SendError(ctx.stream, looping.error());
  const bool autoAdd = ReadFlag(r);
  const bool autoSave = ReadFlag(r);
  auto duration = r.GetString();
  auto interval = r.GetString();
  if (auto st = scratch.SetAutoSaveDuration(duration.value_or("")); !st) {
    co_return co_await SendError(ctx.stream, st.error());
  }
  if (auto st = scratch.SetAutoSaveInterval(interval.value_or("")); !st) {
    co_return co_await SendError(ctx.stream, st.error());
  }

  if (toName != cur.Name || AbsClean(folder) != AbsClean(cur.Path)) {
    auto move = [from = cur.Name, toName, folder] {
      return velkorn::Bases.Move(from, toName, folder);
    };
    if (auto st = co_await RunBlocking(std::move(move)); !st) {
      co_return co_await SendError(ctx.stream, st.error());
    }
  }
  auto apply = [base, comment = comment.value_or(""), dbSize, autoAdd, autoSave,
                duration = scratch.AutoSaveDuration, interval = scratch.AutoSaveInterval,
                looping = *looping]() -> Status {
    std::lock_guard lk(base->mx);
    base->Comment = comment;
    base->DbSize = dbSize;
    base->AutoAddSeries = autoAdd;
    base->AutoSave = autoSave;
    base->AutoSaveInterval = interval;
    base->AutoSaveDuration = duration;
    base->Looping = looping;
    // An open base's retention keeps the setting it was opened with until told otherwise.
    if (auto db = base->Db()) db->SetBaseLooping(looping);
    return base->Update();
  };
  if (auto st = co_await RunBlocking(std::move(apply)); !st) {
    co_return co_await SendError(ctx.stream, st.error());
  }
  if (auto st = co_await SendBaseAck(ctx); !st) co_return st;
  ordered_json inst;
  inst["name"] = toName;
  inst["comment"] = comment.value_or("");
  inst["path"] = toPath;
  inst["db_size"] = eventSize;
  inst["looping"] = LoopingJson(*looping);
  inst["auto_save"] = autoSave;
  inst["auto_add_series"] = autoAdd;
  inst["auto_save_duration"] = scratch.AutoSaveDuration;
  inst["auto_save_interval"] = scratch.AutoSaveInterval;
  PublishBaseEvent(event::UpdateBase, "updateBase",
                   {{"baseName", *name}, {"BaseInst", std::move(inst)}});
  co_return Status{};
}

}  // namespace korvald::tcp_clien_api
