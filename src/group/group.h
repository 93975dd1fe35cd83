// Tag groups: named lists of series of one base. A group is a document of the catalogue store
// (project/project.h); each member, a reference to one series, is a document of the group's own
// member collection. Nothing is kept in memory between calls: every operation reads and writes
// the store (project::Prj.DB).
//
// Stored form (collection options of "grp": JSON, indented, key field "id"):
//   grp/<base>/<group id>             {"id", "baseName", "name", "comment", "TagRefs"}
//                                     ("TagRefs" is always stored empty: null)
//   grp/<base>/.<group id>/<member>   {"id", "baseName", "seriesId"}  (series id a JSON number)
// The base registry (Velkorn/bases.cc) moves the folder "grp/<base>" with a base and removes it
// with the base.
//
// JSON form of a member (ToJson / FromJson): {"id", "baseName", "seriesId"} in this order, the
// series id as a decimal text ("12"). Reading takes an empty or absent "seriesId" as 0.
//
// Group and member ids given by a caller are document keys: an id that is empty, "." or "..", or
// holds "/" (or NUL) never names a group or member. Such a group id answers as a group without a
// document; such a member id removes nothing.
//
// Every operation first checks that `baseName` names a base of the registry, so that a name
// such as "p1/.g1" never reaches another collection of "grp".
//
// Errors: BaseNotFound for a base the registry lacks (every operation),
// GroupTagsNotFound for a missing group (Update, Delete, GetGroupTagRefs), the store's select
// error unchanged for a missing group in GetGroup, AddTagRefs and RemoveTagRefs (the store's
// not-found error, or one that is zelt FolderNotFound for a base without any group),
// SeriesIdNotFound from AddTagRefs for a series the base lacks.
//
// Thread-safety: the operations take no lock of their own; the store, the base registry and the
// series catalogue serialise their own state. Two concurrent AddTagRefs of one series into one
// group may both store it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Plenvar/structs/fields.h"
#include "cust_error/error.h"

namespace korvald::group {

// The JSON form of a member: the series id as text.
struct TagRefInfoForJsonT {
  std::string Id;
  std::string BaseName;
  std::string SeriesId;
};

// One member of a group: a reference to series SeriesId of base BaseName.
struct TagRefInfoT {
  std::string Id;        // "l" + up to eight digits, made when the member is added
  std::string BaseName;  // the base the referenced series lives in
  int64_t SeriesId = 0;

  bool operator==(const TagRefInfoT&) const = default;

  static const zelt::structs::FieldList<TagRefInfoT>& Fields();

  TagRefInfoForJsonT ForJson() const;
  // {"id", "baseName", "seriesId": "<decimal>"}
  nlohmann::ordered_json ToJson() const;
  // Reads the JSON form; a "seriesId" text that is not a decimal integer fails with the integer
  // conversion's error, a value of the wrong JSON kind with a decoding error.
  static cust_error::Result<TagRefInfoT> FromJson(const nlohmann::json& j);
};

// One group of a base.
struct TagGroupT {
  std::string Id;        // "g" + up to eight digits when added without one; the document name
  std::string BaseName;  // the base the group belongs to
  std::string Name;
  std::string Comment;
  std::vector<TagRefInfoT> TagRefs;  // never filled nor stored through by the operations here

  bool operator==(const TagGroupT&) const = default;

  static const zelt::structs::FieldList<TagGroupT>& Fields();

  // Stores a new group in `baseName`: an empty Id gets a new one, an empty BaseName becomes
  // `baseName`. An id already used fails with "document key:<id> exist".
  cust_error::Status Add(const std::string& baseName);
  // Changes the stored name, comment and base name of the group Id; id and members stay.
  cust_error::Status Update(const std::string& baseName) const;
  // Fills this record from the stored group Id, then removes its members and the group.
  cust_error::Status Delete(const std::string& baseName);
  // Fills this record from the stored group Id.
  cust_error::Status GetGroup(const std::string& baseName);
};

// The base's groups in the store's listing order; empty for a base that never had one.
cust_error::Result<std::vector<TagGroupT>> GetAll(const std::string& baseName);

// The members of group `idGroup`; empty for a group without members.
cust_error::Result<std::vector<TagRefInfoT>> GetGroupTagRefs(const std::string& baseName,
                                                             const std::string& idGroup);

// Adds members (only their SeriesId counts). Every series must exist in the base, else nothing
// is stored (SeriesIdNotFound). A series the group already has is passed over. On success `refs`
// holds exactly the members stored, with their new ids and `baseName`. A store failure part way
// leaves the members stored before it.
cust_error::Status AddTagRefs(const std::string& baseName, const std::string& idGroup,
                              std::vector<TagRefInfoT>& refs);

// Removes the members named by the ids of `refs`; the first id without a document ends the
// removal with the store's not-found error (those removed before it stay removed).
cust_error::Status RemoveTagRefs(const std::string& baseName, const std::string& idGroup,
                                 const std::vector<TagRefInfoT>& refs);

// Whether the registered base `baseName` has series `seriesId`. Holds a connection to the base
// (sessionless key -1) for the length of the check, opening it when it is closed; a base that is
// not registered or cannot be connected gives false.
bool validSeries(const std::string& baseName, int64_t seriesId);

// The collection of a base's groups and of one group's members.
std::string GroupsCollection(const std::string& baseName);
std::string MembersCollection(const std::string& baseName, const std::string& idGroup);

}  // namespace korvald::group
