// SelectT: reads documents of one collection.
//
//   auto rows = db->NewSelect().From("bases").Select();   // every document, in list order
//   auto one = db->NewSelect().From("udl").PKs({"123"}).Select();
//
// Names come from the folder's cached key list (ascending byte order when first read, then the
// keys inserted since, in insertion order) or, with PKs, from that list in its own order. A
// collection never written to gives an error that Is(err, cust_error::FolderNotFound); every
// loader treats it as an empty collection. Rows hold the store's shared documents: read-only.
// Thread-safety: a builder is used by one thread for one query; the store is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Plenvar/zelt/query_common.h"

namespace korvald::zelt {

// One row: the document key and the document (or its projection).
struct RecT {
  std::string Id;
  DocPtr Data;
};

// A document that is there but cannot be read as one: its key and the error, which names the
// document's file.
struct DamagedDocT {
  std::string Id;
  Error Err;
};

class SelectT {
 public:
  SelectT() = default;  // a builder without a store: Select gives SelectIsClosed
  explicit SelectT(std::shared_ptr<PlenvarT> p) : p_(std::move(p)) {}

  SelectT& From(std::string path) {
    from_ = std::move(path);
    return *this;
  }
  SelectT& PKs(std::vector<std::string> pks) {
    pk_ = std::move(pks);
    return *this;
  }
  // Leading names passed over before any document is read.
  SelectT& Skip(int64_t n) {
    skip_ = n;
    return *this;
  }
  // The greatest number of rows; -1 for no limit.
  SelectT& Top(int64_t n) {
    top_ = n;
    return *this;
  }
  // A projection onto these keys; a document with none of them yields no row.
  SelectT& Fields(std::vector<std::string> fields) {
    fields_ = std::move(fields);
    return *this;
  }
  SelectT& Where(std::string condition) {
    where_ = std::move(condition);
    return *this;
  }
  SelectT& WhereFunc(WhereFuncT f) {
    whereFunc_ = std::move(f);
    return *this;
  }
  // Passes over the documents whose bytes cannot be read as a document (empty, garbled, sealed
  // with another key) and lists them in `out`, instead of failing the select at the first one.
  // Other failures (a file that cannot be read) still fail it.
  SelectT& Damaged(std::vector<DamagedDocT>* out) {
    damaged_ = out;
    return *this;
  }

  Result<std::vector<RecT>> Select();

 private:
  int64_t skip_ = 0;
  int64_t top_ = -1;
  std::string from_;
  std::vector<std::string> fields_;
  std::string where_;
  WhereFuncT whereFunc_;
  std::vector<std::string> pk_;
  std::vector<DamagedDocT>* damaged_ = nullptr;
  std::shared_ptr<PlenvarT> p_;
};

}  // namespace korvald::zelt
