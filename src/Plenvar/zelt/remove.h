// RemoveT: removes documents of one collection, or nested fields of them.
//
//   auto n = db->NewRemove().From("udl").PKs({"123"}).Remove();   // n: removals
//
// Without a field list each named (or, without PKs, every listed) matching document file is
// deleted and leaves both caches; with FieldSet paths ("a/b/c") those fields are taken out of a
// copy of each matching document, which is written back (a path through a missing key or a
// value that is not a key map is passed over). Every document deleted and every path counts as
// one removal. Top(0) removes nothing.
// Thread-safety: a builder is used by one thread for one query; the store is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/query_common.h"

namespace korvald::zelt {

class RemoveT {
 public:
  RemoveT() = default;  // a builder without a store: IncorrectBaseNotOpened
  explicit RemoveT(std::shared_ptr<PlenvarT> p) : p_(std::move(p)) {}

  RemoveT& From(std::string path) {
    from_ = std::move(path);
    return *this;
  }
  RemoveT& PKs(std::vector<std::string> pks) {
    pk_ = std::move(pks);
    return *this;
  }
  RemoveT& Top(int64_t n) {
    top_ = n;
    return *this;
  }
  RemoveT& FieldSet(std::vector<std::string> paths) {
    fieldset_ = std::move(paths);
    return *this;
  }
  RemoveT& Where(std::string condition) {
    where_ = std::move(condition);
    return *this;
  }
  RemoveT& WhereFunc(WhereFuncT f) {
    whereFunc_ = std::move(f);
    return *this;
  }

  Result<int64_t> Remove();

 private:
  int64_t top_ = -1;
  std::string from_;
  std::vector<std::string> fieldset_;
  std::vector<std::string> pk_;
  std::string where_;
  WhereFuncT whereFunc_;
  std::shared_ptr<PlenvarT> p_;
};

// Takes the nested field `path` ("a/b/c") out of `doc`; FieldsNotFound when a piece before the
// last is missing or not a key map.
Status RemoveField(Doc& doc, const std::string& path);

}  // namespace korvald::zelt
