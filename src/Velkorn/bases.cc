#include "Velkorn/bases.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Plenvar/structs/structs.h"
#include "Plenvar/zelt/cust_error/prj_error.h"
#include "Plenvar/zelt/load_all.h"
#include "Velkorn/Config/cfg.h"
#include "Velkorn/Config/defaults.h"
#include "Velkorn/Util/bounded_doc.h"
#include "Velkorn/Util/duration.h"
#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/Util/path_validator/path_validator.h"
#include "Velkorn/Util/valid_name.h"
#include "Velkorn/base_files.h"
#include "Velkorn/logger/logger.h"
#include "Velkorn/velkorn.h"
#include "Velkorn/velkorn_open.h"
#include "base_fs/fs.h"
#include "cust_error/catalogue.h"
#include "project/project.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
namespace fs = std::filesystem;
namespace structs = zelt::structs;

BasesT Bases;

namespace {

constexpr const char* kCollection = "bases";

Result<std::shared_ptr<zelt::PlenvarT>> Store() {
  if (!project::Prj.DB) return Fail(cust_error::BaseNotOpened);
  return project::Prj.DB;
}

bool GoodName(const std::string& name) { return !name.empty() && util::ValidName(name); }

std::string Clean(const std::string& path) {
  if (path.empty()) return "";
  std::string c = fs::path(path).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

bool BeginsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The decoded records of a legacy "bases.json".
Result<std::vector<BaseRecordT>> ReadLegacy(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Error::Io("open " + file + ": cannot read"));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error::Io("read " + file + ": cannot read"));
  return DecodeLegacyBases(ss.str(), file);
}

}  // namespace

Result<std::vector<BaseRecordT>> DecodeLegacyBases(std::string_view text, const std::string& file) {
  auto parsed = util::ParseBounded<structs::Doc>(text);
  if (!parsed && parsed.error().why != util::DocFailT::Why::kSyntax) {
    return Fail(Error::Corruption("decode " + file + ": " + parsed.error().reason));
  }
  if (!parsed || !parsed->is_object()) {
    return Fail(Error::Corruption("decode " + file + ": invalid json"));
  }
  structs::Doc& doc = *parsed;
  const structs::Doc* list = nullptr;
  if (doc.contains("List")) {
    list = &doc["List"];
  } else {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "list") list = &it.value();
    }
  }
  std::vector<BaseRecordT> out;
  if (!list || list->is_null()) return out;
  if (!list->is_object()) return Fail(Error::Corruption("decode " + file + ": invalid List"));
  for (auto it = list->begin(); it != list->end(); ++it) {
    BaseRecordT r;
    if (auto st = structs::Decode(it.value(), r); !st) return Fail(st.error());
    if (r.Name.empty()) r.Name = it.key();
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// A base that the last run left open (its open marker is there, after a kill or a crash) takes
// the broken-base path at its next open: said at the start, so that the log tells which bases
// an unclean stop touched. REQUIRES: b.mx.
void ReportNotClosed(const BaseT& b) {
  if (b.Unreadable || b.FsType == "mem_fs") return;
  auto folder = BaseFolder(b.Path);
  if (!folder) return;
  const std::string marker = base_fs::BasePrefix(*folder, b.Name) + ".lock";
  std::error_code ec;
  if (!fs::exists(marker, ec)) return;
  LOG_WARNING("base \"" + b.Name + "\" was not closed by the last run (" + marker + " is there): " +
              (config::Cfg.BaseAutoRepair()
                   ? "it is marked broken and repaired when it is next opened"
                   : "it is marked broken when it is next opened and stays closed until it is "
                     "repaired (baseAutoRepair is off)"));
}

void Prepare(BaseT& b) {
  if (b.Looping.Type == config::LoopDuration) {
    auto d = util::ParseDuration(b.Looping.Lt);
    b.Looping.LifeTime = d ? *d : std::chrono::nanoseconds{0};
  }
  if (b.FsType.empty()) b.FsType = "fs_mp";
  b.Status = b.Unreadable ? SetStatus(0, BASE_CORRUPTED) : 0;
  b.Converter = tamv_types::NewConvert(static_cast<tamv_types::ByteOrder>(b.ConvOrder));
}

// The tag groups of a base in the catalogue store: "grp/<base>" holds one document per group
// (keys "id", "baseName", "name", "comment", "TagRefs") and "grp/<base>/.<group id>" one document
// per member of that group (keys "id", "baseName", "seriesId"). A move copies both under the new
// base name with "baseName" rewritten; every other value is kept as stored.
struct GroupDocT {
  std::string Id;
  std::string BaseName;
  std::string Name;
  std::string Comment;
  structs::Doc TagRefs;  // an empty list or none; kept as stored

  static const structs::FieldList<GroupDocT>& Fields() {
    static const structs::FieldList<GroupDocT> f(
        structs::Field("Id", "id", &GroupDocT::Id),
        structs::Field("BaseName", "baseName", &GroupDocT::BaseName),
        structs::Field("Name", "name", &GroupDocT::Name),
        structs::Field("Comment", "comment", &GroupDocT::Comment),
        structs::Field("TagRefs", "TagRefs", &GroupDocT::TagRefs));
    return f;
  }
};

struct MemberDocT {
  std::string Id;
  std::string BaseName;
  structs::Doc SeriesId;  // a JSON number; kept as stored

  static const structs::FieldList<MemberDocT>& Fields() {
    static const structs::FieldList<MemberDocT> f(
        structs::Field("Id", "id", &MemberDocT::Id),
        structs::Field("BaseName", "baseName", &MemberDocT::BaseName),
        structs::Field("SeriesId", "seriesId", &MemberDocT::SeriesId));
    return f;
  }
};

std::string GroupFolder(const std::string& base) { return "grp/" + base; }

// Every document of a collection; a collection never written to is empty.
Result<std::vector<zelt::RecT>> AllRows(zelt::PlenvarT& db, const std::string& collection) {
  auto rows = db.NewSelect().From(collection).Select();
  if (!rows && zelt::cust_error::Is(rows.error(), zelt::cust_error::FolderNotFound)) {
    return std::vector<zelt::RecT>{};
  }
  return rows;
}

template <typename T>
Status CopyRenamed(zelt::PlenvarT& db, const zelt::RecT& row, const std::string& to,
                   const std::string& newName) {
  T rec;
  if (auto st = structs::Decode(*row.Data, rec); !st) return Fail(st.error());
  rec.BaseName = newName;
  return db.NewInsert().To(to).Insert(rec);
}

// Copies the groups of `oldName` with their members to `newName`; the old folder stays. Whatever
// lay under the new name (left by a base of that name whose groups could not be removed) is
// dropped first. On failure the partial copy is removed again.
Status CopyGroups(zelt::PlenvarT& db, const std::string& oldName, const std::string& newName) {
  if (auto st = db.RM(GroupFolder(newName)); !st) return st;
  auto copy = [&]() -> Status {
    auto groups = AllRows(db, GroupFolder(oldName));
    if (!groups) return Fail(groups.error());
    for (const auto& g : *groups) {
      auto st = CopyRenamed<GroupDocT>(db, g, GroupFolder(newName), newName);
      if (!st) return st;
      const std::string members = "/." + g.Id;
      auto refs = AllRows(db, GroupFolder(oldName) + members);
      if (!refs) return Fail(refs.error());
      for (const auto& m : *refs) {
        st = CopyRenamed<MemberDocT>(db, m, GroupFolder(newName) + members, newName);
        if (!st) return st;
      }
    }
    return {};
  };
  Status st = copy();
  if (!st) {
    if (auto rm = db.RM(GroupFolder(newName)); !rm) LOG_ERROR(rm.error().Message());
  }
  return st;
}

}  // namespace

Status BasesT::Init() {
  std::unique_lock lk(mtx);
  auto db = Store();
  if (!db) return Fail(db.error());
  auto loaded = zelt::LoadAll<BaseRecordT>(**db, kCollection);
  if (!loaded) return Fail(loaded.error());
  const std::string legacy = (fs::path(config::MainPath) / "bases.json").string();
  std::error_code ec;
  if (!loaded->HasDocuments() && fs::exists(legacy, ec)) {
    auto recs = ReadLegacy(legacy);
    if (!recs) return Fail(recs.error());
    for (const auto& r : *recs) {
      if (auto st = (*db)->NewInsert().To(kCollection).Insert(r); !st) return Fail(st.error());
    }
    if (!fs::remove(legacy, ec) || ec) {
      LOG_ERROR("remove " + legacy + ": " + (ec ? ec.message() : "no such file or directory"));
    }
    loaded = zelt::LoadAll<BaseRecordT>(**db, kCollection);
    if (!loaded) return Fail(loaded.error());
  }
  for (const auto& [key, r] : loaded->items) {
    if (List.count(r.Name)) continue;
    auto b = std::make_shared<BaseT>(r);
    List[r.Name] = b;
    if (b->Uid.empty()) {
      std::lock_guard bl(b->mx);
      if (auto st = b->Update(); !st) return Fail(st.error());
    }
  }
  // A record that cannot be read keeps its name (the document's key) in the registry, so that
  // the base shows as broken and no new base takes the name over the damaged document.
  for (const auto& d : loaded->damaged) {
    LOG_ERROR(d.Err.Message() + " (base \"" + d.Id + "\" left out)");
    if (List.count(d.Id)) continue;
    auto b = std::make_shared<BaseT>();
    b->Name = d.Id;
    b->Unreadable = d.Err;
    List[d.Id] = std::move(b);
  }
  for (auto& [name, b] : List) {
    std::lock_guard bl(b->mx);
    Prepare(*b);
    ReportNotClosed(*b);
  }
  return {};
}

Status BasesT::Dispose() {
  std::unique_lock lk(mtx);
  for (auto& [name, b] : List) {
    std::lock_guard bl(b->mx);
    if (HasStatus(b->Status, BASE_BUSY)) continue;  // a repair owns its engine
    if (auto db = b->Db()) {
      (void)db->Close();
      b->ClearDb();
    }
  }
  return {};
}

Result<std::string> BasesT::BaseFolder(const std::string& path, const std::string& name) {
  std::string p = Clean(path);
  if (!p.empty() && !path_validator::ValidPath(p)) return Fail(cust_error::BaseInvalidPath);
  if (p.empty() || p == ".") p = "./";
  if (BeginsWith(path, "./") || BeginsWith(path, ".\\") || p == "./") {
    std::error_code ec;
    fs::path root = fs::absolute(config::Cfg.DbPath(), ec);
    if (ec) return Fail(Error::Io("abs " + config::Cfg.DbPath() + ": " + ec.message()));
    std::string rel = BeginsWith(path, ".\\") ? path.substr(2) : p;
    p = Clean((root / rel / name).string());
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec).lexically_normal();
  if (ec) return Fail(Error::Io("abs " + p + ": " + ec.message()));
  auto same = [&](const std::string& other) {
    if (other.empty()) return false;
    return Clean(fs::absolute(other, ec).lexically_normal().string()) == Clean(abs.string());
  };
  if (same(fs::current_path(ec).string()) || same(config::MainPath) ||
      same(config::Cfg.RunPath()) || same(config::Cfg.AppPath())) {
    return Fail(cust_error::BaseInvalidPath);
  }
  if (!path_validator::ValidPath(p) ||
      path_validator::InMainReservedFolder(p, fs::path(config::MainPath))) {
    return Fail(cust_error::BaseInvalidPath);
  }
  return p;
}

Status BasesT::Add(const BaseRecordT& rec) {
  std::unique_lock lk(mtx);
  if (!GoodName(rec.Name)) return Fail(cust_error::IncorrectBaseName);
  BaseRecordT r = rec;
  r.Uid = util::GenSUid("s");
  if (r.DataSize == 0) r.DataSize = kDefaultDataSize;
  if (r.DataSize < 0) return Fail(cust_error::IncorrectNewBaseProperties);
  auto folder = BaseFolder(r.Path, r.Name);
  if (!folder) return Fail(folder.error());
  r.Path = *folder;
  if (List.count(r.Name)) return Fail(cust_error::BaseAlreadyExist);
  if (r.FsType.empty()) r.FsType = "fs_mp";
  auto b = std::make_shared<BaseT>(r);
  b->Converter = tamv_types::NewConvert(static_cast<tamv_types::ByteOrder>(b->ConvOrder));
  const std::string sizeText = r.DbSize.empty() ? SizeDB : r.DbSize;
  if (!sizeText.empty()) {
    auto v = ParseDbSize(sizeText);
    if (!v) return Fail(v.error());
    b->size = *v;
  }
  if (r.FsType != "mem_fs") {
    // The free space is asked of the nearest folder that exists, so a refusal leaves no folder.
    std::error_code ec;
    fs::path probe = fs::path(r.Path);
    while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
    const std::string at = probe.empty() ? "." : probe.string();
    const uint64_t free = FreeSpace(at);
    if (free < static_cast<uint64_t>(b->size) || free < kMinFreeSpace) {
      LogNoRoom("base \"" + r.Name + "\" not created", at, free,
                std::max(static_cast<uint64_t>(b->size), kMinFreeSpace));
      return Fail(cust_error::BaseNoFreeDiskSpace);
    }
    fs::create_directories(r.Path, ec);
    if (ec) return Fail(Error::Io("mkdir " + r.Path + ": " + ec.message()));
  }
  base_fs::BaseInterface desc;
  desc.BlockSize = BlockSizeFor(r.DataSize);
  desc.Path = r.Path;
  desc.Name = r.Name;
  desc.FsType = r.FsType;
  desc.Size = b->size;
  desc.env = b->env;
  auto file = base_fs::OpenFile(desc);
  if (!file) return Fail(file.error());
  const std::vector<uint8_t> info = b->GenerateInfoBlock();
  auto w = (*file)->WriteAt(info, 0);
  auto c = (*file)->Close();
  if (!w) return Fail(w.error());
  if (!c) return Fail(c.error());
  auto db = Store();
  if (!db) return Fail(db.error());
  if (auto st = (*db)->NewInsert().To(kCollection).Insert(r); !st) return Fail(st.error());
  List[r.Name] = std::move(b);
  return {};
}

Result<std::shared_ptr<BaseT>> BasesT::Get(const std::string& name) {
  std::unique_lock lk(mtx);
  auto it = List.find(name);
  if (it == List.end()) return Fail(cust_error::BaseNotFound);
  if (it->second->Unreadable) return Fail(*it->second->Unreadable);
  return it->second;
}

std::vector<std::shared_ptr<BaseT>> BasesT::GetList() {
  std::unique_lock lk(mtx);
  std::vector<std::shared_ptr<BaseT>> out;
  out.reserve(List.size());
  for (const auto& [name, b] : List) out.push_back(b);
  return out;
}

Status BasesT::Remove(const std::string& name) {
  std::unique_lock lk(mtx);
  auto it = List.find(name);
  if (it == List.end()) return Fail(cust_error::BaseNotFound);
  std::shared_ptr<BaseT> b = it->second;
  if (b->Unreadable) return Fail(*b->Unreadable);
  std::lock_guard bl(b->mx);
  if (b->GetConnectionsCount() > 0) return Fail(cust_error::BaseInUsed);
  if (HasStatus(b->Status, BASE_BUSY)) return Fail(cust_error::BaseBusy);
  if (auto db = b->Db()) {
    (void)db->Close();
    b->ClearDb();
  }
  if (auto st = RemoveBaseFiles(BaseFilePrefix(*b)); !st) {
    LOG_ERROR(st.error().Message());
    return st;
  }
  auto db = Store();
  if (!db) return Fail(db.error());
  // The tag groups go only once the files are gone: a failed removal keeps the base whole.
  if (util::ValidName(name)) (void)(*db)->RM(GroupFolder(name));
  if (auto st = (*db)->NewRemove().From(kCollection).PKs({name}).Remove(); !st) {
    return Fail(st.error());
  }
  List.erase(name);
  return {};
}

Result<std::string> BasesT::SettleFolder(const std::string& path, const std::string& name) {
  std::unique_lock lk(mtx);
  return BaseFolder(path, name);
}

// Renames the base's files, then copies its tag groups under the new name, then stores the record
// under the new key; a failed step undoes the steps before it, so the base stays as it was. The
// old group folder goes only once the record is stored.
Status BasesT::Move(const std::string& oldName, const std::string& newName,
                    const std::string& folder) {
  std::unique_lock lk(mtx);
  if (!GoodName(newName)) return Fail(cust_error::IncorrectBaseName);
  auto to = BaseFolder(folder, newName);
  if (!to) return Fail(to.error());
  if (newName != oldName && List.count(newName)) return Fail(cust_error::BaseAlreadyExist);
  auto it = List.find(oldName);
  if (it == List.end()) return Fail(cust_error::BaseNotFound);
  std::shared_ptr<BaseT> b = it->second;
  if (b->Unreadable) return Fail(*b->Unreadable);
  std::lock_guard bl(b->mx);
  if (b->Db() || b->GetConnectionsCount() > 0) return Fail(cust_error::BaseCannotByMoved);
  if (HasStatus(b->Status, BASE_BUSY)) return Fail(cust_error::BaseBusy);
  auto db = Store();
  if (!db) return Fail(db.error());
  const std::string oldPrefix = BaseFilePrefix(*b);
  const std::string newPrefix = base_fs::BasePrefix(*to, newName);
  std::error_code ec;
  fs::create_directories(*to, ec);
  if (ec) return Fail(Error::Io("mkdir " + *to + ": " + ec.message()));
  if (auto st = MoveBaseFiles(oldPrefix, newPrefix, b->FsType); !st) return st;
  // Group folders are store collections: a name the store cannot take as one has no groups.
  const bool groups = newName != oldName && util::ValidName(oldName);
  if (groups) {
    if (auto st = CopyGroups(**db, oldName, newName); !st) {
      LOG_ERROR(st.error().Message());
      UndoMoveBaseFiles(oldPrefix, newPrefix, b->FsType);
      return st;
    }
  }
  const std::string oldPath = b->Path;
  b->Name = newName;
  b->Path = *to;
  Status st = (*db)
                  ->NewUpdate()
                  .To(kCollection)
                  .PKs({oldName})
                  .FieldSet(structs::Map(b->Record()))
                  .Update();
  if (!st) {
    if (groups) {
      if (auto rm = (*db)->RM(GroupFolder(newName)); !rm) LOG_ERROR(rm.error().Message());
    }
    UndoMoveBaseFiles(oldPrefix, newPrefix, b->FsType);
    b->Name = oldName;
    b->Path = oldPath;
    return st;
  }
  if (groups) {
    if (auto rm = (*db)->RM(GroupFolder(oldName)); !rm) LOG_ERROR(rm.error().Message());
  }
  if (newName != oldName) {
    List.erase(oldName);
    List[newName] = b;
  }
  return {};
}

Status BasesT::Connect(const std::string& name, int64_t key) {
  std::unique_lock lk(mtx);
  auto it = List.find(name);
  if (it == List.end()) return Fail(cust_error::IncorrectBaseName);
  std::shared_ptr<BaseT> b = it->second;
  if (b->Unreadable) return Fail(*b->Unreadable);
  // Readers of the record hold its lock briefly; only a repair holds it long, and a connect
  // does not wait behind one for more than a bounded time.
  std::unique_lock bl(b->mx, connectWait);
  if (!bl.owns_lock()) return Fail(cust_error::BaseBusy);
  if (HasStatus(b->Status, BASE_BUSY)) return Fail(cust_error::BaseBusy);
  if (!b->Db()) {
    if (auto st = Open(*b); !st) {
      b->ClearDb();
      return st;
    }
  }
  if (b->GetConnectionsCount() == 0) b->Status = SetStatus(b->Status, BASE_CONNECTED);
  b->SendBaseStatus(key, true);
  b->connections.fetch_add(1);
  return {};
}

Status BasesT::Disconnect(const std::string& name, int64_t key, Status* closed_as) {
  // The engine closed here is let go of (its memory freed) after both locks are released.
  std::shared_ptr<Velkorn> closed;
  std::unique_lock lk(mtx);
  auto it = List.find(name);
  if (it == List.end()) return Fail(cust_error::BaseNotFound);
  std::shared_ptr<BaseT> b = it->second;
  std::lock_guard bl(b->mx);
  // A count never goes below zero, so an extra disconnect cannot make an open base look free.
  if (b->GetConnectionsCount() > 0) b->connections.fetch_sub(1);
  auto db = b->Db();
  if (b->GetConnectionsCount() > 0 || !db) {
    b->SendBaseStatusSingle(key);
    return {};
  }
  b->Status = ClearStatus(b->Status, BASE_CONNECTED);
  b->SendBaseStatus(key, false);
  const Status st = db->Close();
  b->ClearDb();
  // The disconnection itself is done; a close that failed to write back leaves the base broken.
  if (!st) BrokenByClose(*b);
  if (closed_as) *closed_as = st;
  closed = std::move(db);
  return {};
}

}  // namespace korvald::velkorn
