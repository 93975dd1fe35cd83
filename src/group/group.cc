/*
 * Keeps tag groups and their members in the catalogue store: a group is a document in
 * "grp/<base>", and its members are documents in "grp/<base>/.<group id>". Every public operation
 * checks the base against the registry, then takes the store from project::Prj.DB, failing with
 * BaseNotOpened when none is open. Update, Delete and the member operations go through GetGroup to
 * prove the group exists before touching it. Series are checked by validSeries, which connects to
 * the base only for one lookup.
 */
#include "group/group.h"

#include <cerrno>
#include <memory>

#include "Plenvar/util/fs.h"
#include "Plenvar/zelt/zelt.h"
#include "Velkorn/Util/gen_suid.h"
#include "Velkorn/bases.h"
#include "Velkorn/velkorn.h"
#include "cust_error/catalogue.h"
#include "event/event_system.h"
#include "project/project.h"
#include "tamv-convert/parse.h"

namespace korvald::group {

namespace {

namespace structs = zelt::structs;
using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;
using structs::Field;
using structs::FieldList;

Result<std::shared_ptr<zelt::PlenvarT>> Store() {
  if (!project::Prj.DB) return Fail(cust_error::BaseNotOpened);
  return project::Prj.DB;
}

// A caller's id that can name a document of the store.
bool ValidKey(const std::string& id) {
  // The id becomes a path component, so ids naming the folder itself or its parent, or splitting
  // into two components, are refused before reaching the store.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

bool Registered(const std::string& baseName) { return velkorn::Bases.Get(baseName).has_value(); }

bool IsFolderNotFound(const Error& e) {
  return zelt::cust_error::Is(e, zelt::cust_error::FolderNotFound);
}

// Every document of a collection; a collection never written to is empty.
Result<std::vector<zelt::RecT>> AllRows(zelt::PlenvarT& db, const std::string& collection) {
  auto rows = db.NewSelect().From(collection).Select();
  // A collection with no folder yet reads as empty; any other select error is passed on.
  if (!rows && IsFolderNotFound(rows.error())) return std::vector<zelt::RecT>{};
  return rows;
}

// The answer of a select for a document that does not exist, given for an id that cannot name
// one.
Error MissingDocument(zelt::PlenvarT& db, const std::string& collection, const std::string& id) {
  auto folder = db.FolderPath(collection);
  // The path is the collection's folder when the store gives one, else the bare collection name,
  // followed by "/" and the id, e.g. the folder of "grp/p1" then "/..".
  return zelt::util::SysError("open", (folder ? *folder : collection) + "/" + id, ENOENT);
}

}  // namespace

const FieldList<TagRefInfoT>& TagRefInfoT::Fields() {
  // The second name of each field is the stored key; "seriesId" is stored as a number, unlike the
  // text ToJson writes.
  static const FieldList<TagRefInfoT> f(Field("Id", "id", &TagRefInfoT::Id),
                                        Field("BaseName", "baseName", &TagRefInfoT::BaseName),
                                        Field("SeriesId", "seriesId", &TagRefInfoT::SeriesId));
  return f;
}

const FieldList<TagGroupT>& TagGroupT::Fields() {
  static const FieldList<TagGroupT> f(
      Field("Id", "id", &TagGroupT::Id), Field("BaseName", "baseName", &TagGroupT::BaseName),
      Field("Name", "name", &TagGroupT::Name), Field("Comment", "comment", &TagGroupT::Comment),
      Field("TagRefs", "TagRefs", &TagGroupT::TagRefs));
  return f;
}

TagRefInfoForJsonT TagRefInfoT::ForJson() const {
  // SeriesId becomes decimal text: 12 gives "12", and -3 gives "-3".
  return TagRefInfoForJsonT{Id, BaseName, std::to_string(SeriesId)};
}

nlohmann::ordered_json TagRefInfoT::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = Id;
  j["baseName"] = BaseName;
  j["seriesId"] = std::to_string(SeriesId);
  return j;
}

Result<TagRefInfoT> TagRefInfoT::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::InvalidArgument("tag reference: not an object"));
  TagRefInfoT r;
  auto text = [&j](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    // An absent or null key leaves the target untouched, so an empty text stays empty and SeriesId
    // stays 0.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return Fail(
          Error::InvalidArgument(std::string("tag reference: \"") + key + "\" is not a text"));
    }
    out = it->get<std::string>();
    return {};
  };
  std::string series;
  if (auto st = text("id", r.Id); !st) return Fail(st.error());
  if (auto st = text("baseName", r.BaseName); !st) return Fail(st.error());
  if (auto st = text("seriesId", series); !st) return Fail(st.error());
  // "seriesId": "12" sets SeriesId to 12, while "" or an absent key keeps 0.
  if (!series.empty()) {
    auto n = tamv_types::ParseInt64(series);
    if (!n) return Fail(n.error());
    r.SeriesId = *n;
  }
  return r;
}

std::string GroupsCollection(const std::string& baseName) { return "grp/" + baseName; }

std::string MembersCollection(const std::string& baseName, const std::string& idGroup) {
  // Base "p1" and group "g1" give "grp/p1/.g1", a dot-named folder inside the base's group
  // collection.
  return GroupsCollection(baseName) + "/." + idGroup;
}

Status TagGroupT::Add(const std::string& baseName) {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  // Id and BaseName are filled into this record itself, so the caller learns the id the group was
  // stored under.
  if (Id.empty()) Id = util::GenSUid("g");
  if (BaseName.empty()) BaseName = baseName;
  TagGroupT stored = *this;
  // Members live in their own collection, so the group document is stored with an empty list.
  stored.TagRefs.clear();
  return (*db)->NewInsert().To(GroupsCollection(baseName)).Insert(stored);
}

Status TagGroupT::Update(const std::string& baseName) const {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  TagGroupT current;
  current.Id = Id;
  // Any failure to read the group, including a store error, is reported as GroupTagsNotFound.
  if (!current.GetGroup(baseName)) return Fail(cust_error::GroupTagsNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  structs::Doc fields = structs::Map(*this);
  // Removing "id" keeps the key out of the changed fields, and removing "TagRefs" leaves members
  // alone, so only name, comment and base name are written.
  fields.erase("id");
  fields.erase("TagRefs");
  return (*db)->NewUpdate().To(GroupsCollection(baseName)).PKs({Id}).FieldSet(fields).Update();
}

Status TagGroupT::Delete(const std::string& baseName) {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  if (!GetGroup(baseName)) return Fail(cust_error::GroupTagsNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  // The members' collection is removed before the group document; if removing it fails, the group
  // stays stored.
  if (auto st = (*db)->RM(MembersCollection(baseName, Id)); !st) return st;
  auto removed = (*db)->NewRemove().From(GroupsCollection(baseName)).PKs({Id}).Remove();
  if (!removed) return Fail(removed.error());
  return {};
}

Status TagGroupT::GetGroup(const std::string& baseName) {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  const std::string collection = GroupsCollection(baseName);
  if (!ValidKey(Id)) {
    // Answered as a missing document, after the listing, so that a base without any group
    // still answers FolderNotFound.
    auto listed = (*db)->NewSelect().From(collection).Top(0).Select();
    if (!listed) return Fail(listed.error());
    return Fail(MissingDocument(**db, collection, Id));
  }
  auto rows = (*db)->NewSelect().From(collection).PKs({Id}).Select();
  if (!rows) return Fail(rows.error());
  // A select that succeeds but returns no row still means there is no such group.
  if (rows->empty()) return Fail(cust_error::GroupTagsNotFound);
  TagGroupT g;
  if (auto st = structs::Decode(*rows->front().Data, g); !st) return Fail(st.error());
  *this = std::move(g);
  return {};
}

Result<std::vector<TagGroupT>> GetAll(const std::string& baseName) {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  auto rows = AllRows(**db, GroupsCollection(baseName));
  if (!rows) return Fail(rows.error());
  std::vector<TagGroupT> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    TagGroupT g;
    if (auto st = structs::Decode(*row.Data, g); !st) return Fail(st.error());
    out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<TagRefInfoT>> GetGroupTagRefs(const std::string& baseName,
                                                 const std::string& idGroup) {
  if (!Registered(baseName)) return Fail(cust_error::BaseNotFound);
  TagGroupT g;
  g.Id = idGroup;
  // Any GetGroup failure becomes GroupTagsNotFound here, whereas AddTagRefs and RemoveTagRefs pass
  // GetGroup's own error on.
  if (!g.GetGroup(baseName)) return Fail(cust_error::GroupTagsNotFound);
  auto db = Store();
  if (!db) return Fail(db.error());
  auto rows = AllRows(**db, MembersCollection(baseName, idGroup));
  if (!rows) return Fail(rows.error());
  std::vector<TagRefInfoT> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    TagRefInfoT r;
    if (auto st = structs::Decode(*row.Data, r); !st) return Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

Status AddTagRefs(const std::string& baseName, const std::string& idGroup,
                  std::vector<TagRefInfoT>& refs) {
  TagGroupT g;
  g.Id = idGroup;
  if (auto st = g.GetGroup(baseName); !st) return st;
  auto db = Store();
  if (!db) return Fail(db.error());
  const std::string members = MembersCollection(baseName, idGroup);
  // The stored members are read once: the request's own members are not compared with each
  // other, so two of one request that name the same series are both stored.
  auto stored = AllRows(**db, members);
  if (!stored) return Fail(stored.error());
  auto isMember = [&stored](int64_t seriesId) {
    for (const auto& row : *stored) {
      TagRefInfoT r;
      // Each lookup decodes every stored member again, so the cost is stored count times request
      // count; a row that fails to decode never counts as a member.
      if (structs::Decode(*row.Data, r) && r.SeriesId == seriesId) return true;
    }
    return false;
  };
  std::vector<TagRefInfoT> marked;
  for (auto& ref : refs) {
    // Ids and base names are overwritten before each series is checked, so a SeriesIdNotFound
    // return leaves the refs up to the failing one with new ids, although nothing was stored.
    ref.Id = util::GenSUid("l");
    ref.BaseName = baseName;
    if (!validSeries(baseName, ref.SeriesId)) return Fail(cust_error::SeriesIdNotFound);
    // If series 7 is already a member and the request holds 7 and 8, only 8 is kept and stored.
    if (!isMember(ref.SeriesId)) marked.push_back(ref);
  }
  refs = std::move(marked);
  for (const auto& ref : refs) {
    if (auto st = (*db)->NewInsert().To(members).Insert(ref); !st) return st;
  }
  return {};
}

Status RemoveTagRefs(const std::string& baseName, const std::string& idGroup,
                     const std::vector<TagRefInfoT>& refs) {
  TagGroupT g;
  g.Id = idGroup;
  if (auto st = g.GetGroup(baseName); !st) return st;
  // An empty list succeeds only after the group was found, so a missing group still fails.
  if (refs.empty()) return {};
  auto db = Store();
  if (!db) return Fail(db.error());
  const std::string members = MembersCollection(baseName, idGroup);
  for (const auto& ref : refs) {
    // An id that cannot name a document removes nothing.
    if (!ValidKey(ref.Id)) return Fail(MissingDocument(**db, members, ref.Id));
    auto removed = (*db)->NewRemove().From(members).PKs({ref.Id}).Remove();
    if (!removed) return Fail(removed.error());
  }
  return {};
}

bool validSeries(const std::string& baseName, int64_t seriesId) {
  auto base = velkorn::Bases.Get(baseName);
  if (!base) return false;
  // The connection is taken under kNoKey and released under the same key below, around a single
  // series lookup.
  if (!velkorn::Bases.Connect(baseName, event::EventSystemT::kNoKey)) return false;
  bool found = false;
  if (auto engine = (*base)->Db())
    found = engine->SeriesFor(seriesId).value_or(std::nullopt).has_value();
  // Disconnect fails only for a base removed meanwhile, which holds nothing of ours any more.
  (void)velkorn::Bases.Disconnect(baseName, event::EventSystemT::kNoKey);
  return found;
}

}  // namespace korvald::group
