// UpdateT: merges a field set into documents of one collection.
//
//   db->NewUpdate().To("tasks").PKs({"3"}).FieldSet(structs::Map(task)).Update();
//
// Each named document (every document without PKs; the folder is always read from disk) that
// matches is merged with the field set: nested key maps merge key by key; other values replace.
// Strict (the default) changes only keys the document already has, at every level ("invalid key
// name \"k\""); loose adds missing keys. A key map merged onto a value that is not one fails with
// "invalid filed type \"k\"". When the field set holds the key field with a new value, the
// document moves to the new key ("pk <key> value already exist" when that key is taken; the check
// and the move are one step under the store's write lock). Documents already done stay done when
// a later one fails. The stored and cached documents are never changed in place.
// Thread-safety: a builder is used by one thread for one query; the store is shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/query_common.h"

namespace korvald::zelt {

class UpdateT {
 public:
  UpdateT() = default;  // a builder without a store: IncorrectBaseNotOpened
  explicit UpdateT(std::shared_ptr<PlenvarT> p) : p_(std::move(p)) {}

  UpdateT& To(std::string path) {
    to_ = std::move(path);
    return *this;
  }
  UpdateT& PKs(std::vector<std::string> pks) {
    pk_ = std::move(pks);
    return *this;
  }
  UpdateT& FieldSet(Doc fields) {
    fieldset_ = std::move(fields);
    return *this;
  }
  UpdateT& Strict(bool strict) {
    strict_ = strict;
    return *this;
  }
  UpdateT& Where(std::string condition) {
    where_ = std::move(condition);
    return *this;
  }
  UpdateT& WhereFunc(WhereFuncT f) {
    whereFunc_ = std::move(f);
    return *this;
  }

  Status Update();

 private:
  std::string to_;
  Doc fieldset_ = Doc::object();
  std::vector<std::string> pk_;
  std::string where_;
  WhereFuncT whereFunc_;
  bool strict_ = true;
  std::shared_ptr<PlenvarT> p_;
};

// Merges `fields` into `doc` as an update does (exposed for the catalogue services' own merges).
Status Merge(Doc& doc, const Doc& fields, bool strict);

}  // namespace korvald::zelt
