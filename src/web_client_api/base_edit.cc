// "addBase" and "updateBase": a new base record from the request's keys, or the given keys
// applied to a live record. Every check that can refuse the request runs before the record, the
// store or the disk change; of the changes, only a completed rename or move stays when a later
// step fails.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Velkorn/Config/looping.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/valid_name.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "web_client_api/base_handlers.h"
#include "web_client_api/data_params.h"
#include "web_client_api/data_target.h"
#include "web_client_api/json_int.h"
#include "web_client_api/web_api_types/base_json.h"

namespace korvald::web_client_api {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDefaultFsType = "fs_mp";
constexpr const char* kDefaultDbSize = "500GB";
constexpr const char* kDefaultAutoSave = "1m";

bool GoodName(const std::string& name) { return !name.empty() && util::ValidName(name); }

// A text of `p` that counts only when not empty.
std::string TextOr(const json& p, const char* key, const char* absent) {
  auto t = TextParam(p, key);
  return t && !t->empty() ? *t : std::string(absent);
}

// "looping" {"type", "lt"}: the type (absent 0) one a base takes, the life time parsed when
// given.
Checked<velkorn::BaseLoopingT> LoopingOf(const json& looping) {
  velkorn::BaseLoopingT l;
  auto type = IntOf(looping, "type", 0, config::kRecordLoopTypeMax).Or(0);
  if (!type) return Refuse(cust_error::IncorrectPropLoopingType);
  l.Type = static_cast<uint8_t>(*type);
  const std::string lt = TextParam(looping, "lt").value_or("");
  if (!lt.empty()) {
    auto d = util::ParseDuration(lt);
    if (!d) return Refuse(cust_error::IncorrectPropLoopingDuration);
    l.Lt = lt;
    l.LifeTime = *d;
  }
  return l;
}

velkorn::BaseRecordT Copy(velkorn::BaseT& base) { return base.LockedRecord(); }

}  // namespace

HandlerResult addBase(const InPacketT& in, SessionT&) {
  if (auto st = RequestIsObject(in); !st) return Refused(st);
  const json& p = in.Param;
  auto name = TextParam(p, "baseName");
  if (!name || !GoodName(*name)) return Refuse(cust_error::IncorrectBaseName);
  velkorn::BaseRecordT rec;
  rec.Name = *name;
  rec.FsType = TextParam(p, "fs_type").value_or(kDefaultFsType);
  rec.Comment = TextParam(p, "comment").value_or("");
  rec.Path = TextParam(p, "path").value_or("");  // empty: the registry's default folder
  rec.DbSize = TextOr(p, "db_size", kDefaultDbSize);
  rec.AutoSave = FlagParam(p, "auto_save").value_or(false);
  rec.AutoSaveDuration = TextOr(p, "auto_save_duration", kDefaultAutoSave);
  rec.AutoSaveInterval = TextOr(p, "auto_save_interval", kDefaultAutoSave);
  if (rec.AutoSave &&
      (!util::ParseDuration(rec.AutoSaveDuration) || !util::ParseDuration(rec.AutoSaveInterval))) {
    return Refuse(cust_error::IncorrectNewBaseProperties);
  }
  if (const json* looping = ObjectParam(p, "looping")) {
    auto l = LoopingOf(*looping);
    if (!l) return Refused(l);
    rec.Looping = *l;
  } else {
    rec.Looping.Type = 0;
  }
  // The registry checks the folder and settles the uid and the rows per block.
  if (auto st = velkorn::Bases.Add(rec); !st) return Refuse(st.error());
  auto base = BaseOf(rec.Name);
  if (!base) return Refused(base);
  return json{{"BaseInst", BaseRecordJson(**base)}};
}

HandlerResult updateBase(const InPacketT& in, SessionT&) {
  auto name = BaseNameOf(in);
  if (!name) return Refused(name);
  auto found = NamedBase(*name);
  if (!found) return Refused(found);
  const std::shared_ptr<velkorn::BaseT> base = *found;
  const json* inst = ObjectParam(in.Param, "BaseInst");
  if (inst == nullptr) return Refuse(cust_error::IncorrectNewBaseProperties);
  const velkorn::BaseRecordT cur = Copy(*base);

  auto newName = TextParam(*inst, "name");
  auto newPath = TextParam(*inst, "path");
  const std::string toName = newName.value_or(cur.Name);
  const std::string toPath = newPath.value_or(cur.Path);
  if ((newName || newPath) && !GoodName(toName)) return Refuse(cust_error::IncorrectBaseName);
  std::optional<velkorn::BaseLoopingT> looping;
  if (const json* l = ObjectParam(*inst, "looping")) {
    auto read = LoopingOf(*l);
    if (!read) return Refused(read);
    looping = *read;
  }

  // The registry renames or moves the files and the record (never under the record's lock).
  if (toName != cur.Name || toPath != cur.Path) {
    if (auto st = velkorn::Bases.Move(cur.Name, toName, toPath); !st) return Refuse(st.error());
  }

  auto comment = TextParam(*inst, "comment");
  auto dbSize = TextParam(*inst, "db_size");
  auto autoSave = FlagParam(*inst, "auto_save");
  auto duration = TextParam(*inst, "auto_save_duration");
  auto interval = TextParam(*inst, "auto_save_interval");
  velkorn::BaseRecordT changed;
  {
    std::lock_guard lk(base->mx);
    // The size goes first: it is the one change the record can refuse.
    if (dbSize) {
      if (auto st = base->SetDbSize(*dbSize); !st) return Refuse(st.error());
      base->DbSize = *dbSize;
    }
    if (comment) base->Comment = *comment;
    if (autoSave) base->AutoSave = *autoSave;
    if (duration) {
      if (auto st = base->SetAutoSaveDuration(*duration); !st) return Refuse(st.error());
    }
    if (interval) {
      if (auto st = base->SetAutoSaveInterval(*interval); !st) return Refuse(st.error());
    }
    if (looping) {
      base->Looping = *looping;
      // An open base's retention keeps the setting it was opened with until told otherwise.
      if (auto db = base->Db()) db->SetBaseLooping(*looping);
    }
    if (auto st = base->Update(); !st) return Refuse(st.error());
    changed = base->Record();
  }
  return json{{"baseName", *name}, {"BaseInst", BaseJson(changed)}};
}

}  // namespace korvald::web_client_api
