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
#include "tcp_clien_api/handlers.h"
#include "tcp_clien_api/replies.h"

namespace korvald::tcp_clien_api {

namespace {

namespace fs = std::filesystem;
using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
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

namespace body {

CommandResult BaseCreate(CommandRequest& rq) {
  LintraT& r = rq.fields;
  velkorn::BaseRecordT rec;
  rec.Name = r.GetString().value_or("");
  if (!GoodName(rec.Name)) return Fail(cust_error::BaseIncorrectName);
  rec.Comment = r.GetString().value_or("");
  rec.Path = r.GetString().value_or("");
  if (rec.Path.empty()) rec.Path = config::Cfg.DbPath();
  rec.FsType = r.GetString().value_or("");
  if (rec.FsType.empty()) rec.FsType = kDefaultFsType;
  rec.DbSize = r.GetString().value_or("");
  if (rec.DbSize.empty()) rec.DbSize = kDefaultSize;
  auto looping = ReadLooping(r);
  if (!looping) return Fail(looping.error());
  rec.Looping = *looping;
  rec.AutoAddSeries = ReadFlag(r);
  rec.AutoSave = ReadFlag(r);
  rec.AutoSaveDuration = r.GetString().value_or("");
  rec.AutoSaveInterval = r.GetString().value_or("");

  // The registry settles and checks the folder, gives the uid and the rows per block.
  if (auto st = velkorn::Bases.Add(rec); !st) return Fail(st.error());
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
  return CommandReply::Ack().Then([inst = std::move(inst)] {
    PublishBaseEvent(event::AddBase, "addBase", {{"BaseInst", inst}});
  });
}

CommandResult BaseRemove(CommandRequest& rq) {
  auto name = rq.fields.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  if (auto st = velkorn::Bases.Remove(*name); !st) {
    const bool inUse = st.error().Is(cust_error::BaseInUsed);
    return Fail(inUse ? cust_error::BaseInUsed : cust_error::BaseIncorrectName);
  }
  return CommandReply::Ack().Then([n = *name] {
    PublishBaseEvent(event::RemoveBase, "removeBase", {{"baseName", n}});
  });
}

// A shorter packet resets the properties whose fields are missing, except the name, the folder
// and the size text, which stay. Name and folder change only through the registry's Move, which
// settles the folder: the live record takes both from it, never the text as received.
CommandResult BaseUpdate(CommandRequest& rq) {
  LintraT& r = rq.fields;
  auto name = r.GetString();
  if (!name) return Fail(cust_error::BaseIncorrectName);
  auto found = velkorn::Bases.Get(*name);
  if (!found) return Fail(found.error());
  const std::shared_ptr<velkorn::BaseT> base = *found;
  const velkorn::BaseRecordT cur = DescribedRecord(*base);

  auto newName = r.GetString();
  auto comment = r.GetString();
  auto newPath = r.GetString();
  const std::string toName = newName && !newName->empty() ? *newName : cur.Name;
  if (!GoodName(toName)) return Fail(cust_error::BaseIncorrectName);
  const bool pathGiven = newPath && !newPath->empty();
  const std::string toPath = pathGiven ? *newPath : cur.Path;
  // The folder the base would live in, checked before anything else looks at it.
  std::string folder = cur.Path;
  if (pathGiven) {
    auto settled = velkorn::Bases.SettleFolder(toPath, toName);
    if (!settled) return Fail(settled.error());
    folder = *settled;
  }

  velkorn::BaseT scratch;  // checks the new settings without touching the live record
  scratch.Path = NearestExisting(folder);
  auto sizeField = r.GetString();
  std::string dbSize = cur.DbSize;
  if (sizeField && *sizeField != cur.DbSize) {
    dbSize = sizeField->empty() ? kDefaultSize : *sizeField;
    if (auto st = scratch.SetDbSize(dbSize); !st) return Fail(st.error());
  }
  const std::string eventSize = !sizeField ? "" : dbSize;
  auto looping = ReadLooping(r);
  if (!looping) return Fail(looping.error());
  const bool autoAdd = ReadFlag(r);
  const bool autoSave = ReadFlag(r);
  auto duration = r.GetString();
  auto interval = r.GetString();
  if (auto st = scratch.SetAutoSaveDuration(duration.value_or("")); !st) return Fail(st.error());
  if (auto st = scratch.SetAutoSaveInterval(interval.value_or("")); !st) return Fail(st.error());

  if (toName != cur.Name || AbsClean(folder) != AbsClean(cur.Path)) {
    if (auto st = velkorn::Bases.Move(cur.Name, toName, folder); !st) return Fail(st.error());
  }
  {
    std::lock_guard lk(base->mx);
    base->Comment = comment.value_or("");
    base->DbSize = dbSize;
    base->AutoAddSeries = autoAdd;
    base->AutoSave = autoSave;
    base->AutoSaveInterval = scratch.AutoSaveInterval;
    base->AutoSaveDuration = scratch.AutoSaveDuration;
    base->Looping = *looping;
    // An open base's retention keeps the setting it was opened with until told otherwise.
    if (auto db = base->Db()) db->SetBaseLooping(*looping);
    if (auto st = base->Update(); !st) return Fail(st.error());
  }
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
  return CommandReply::Ack().Then([n = *name, inst = std::move(inst)] {
    PublishBaseEvent(event::UpdateBase, "updateBase", {{"baseName", n}, {"BaseInst", inst}});
  });
}

}  // namespace body

}  // namespace korvald::tcp_clien_api
