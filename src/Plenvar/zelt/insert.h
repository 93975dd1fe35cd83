// InsertT: stores one new document.
//
//   db->NewInsert().To("bases").Insert(base);          // a declared record
//   db->NewInsert().To("replications").Insert(map);    // a key map (JSON object)
//
// The document's key is the text form of its key field (the collection's PK option: a record
// field by name or whole `db` tag, or a key of the map). The folder is made when missing; an
// existing key fails with "document key:<key> exist" and leaves the stored document unchanged.
// The existence check and the write are one step under the store's write lock.
// Thread-safety: a builder is used by one thread for one query; the store is shared.
#pragma once

#include <memory>
#include <string>

#include "Plenvar/zelt/query_common.h"

namespace korvald::zelt {

class InsertT {
 public:
  InsertT() = default;  // a builder without a store: IncorrectBaseNotOpened
  explicit InsertT(std::shared_ptr<PlenvarT> p) : p_(std::move(p)) {}

  InsertT& To(std::string path) {
    to_ = std::move(path);
    return *this;
  }

  Status Insert(const encoders::Document& doc);
  // A key map; a value that is not a JSON object gives "invalid type".
  Status Insert(const Doc& map);
  template <structs::Record T>
  Status Insert(const T& record) {
    return Insert(encoders::Document::FromRecord(record));
  }

  // Insert with options given by the caller instead of those of the collection.
  Status InsertWithOption(const encoders::Document& doc, const OptionsInstT& opt);

 private:
  std::string to_;
  std::shared_ptr<PlenvarT> p_;
};

}  // namespace korvald::zelt
