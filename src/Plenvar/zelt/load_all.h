// LoadAll: every document of a collection decoded into records, for the loaders that fill a
// registry at start-up, where one damaged document must not keep the others out.
//
//   auto loaded = zelt::LoadAll<TaskT>(*db, "tasks");
//   for (const auto& d : loaded->damaged) LOG_ERROR(d.Err.Message());   // names the file
//
// A document whose bytes cannot be read (empty, garbled, sealed with another key) or that does
// not decode into T (by the "db" keys) is left out and listed in `damaged`, with an error whose
// text begins with the document's file. A collection never written to is empty (`missing`). Any
// other failure (the folder or a file cannot be read) is returned. Nothing is written.
//
// Thread-safety: as SelectT.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Plenvar/structs/structs.h"
#include "Plenvar/zelt/cust_error/prj_error.h"
#include "Plenvar/zelt/select.h"

namespace korvald::zelt {

// The number a document key spells in decimal (the key of a record keyed by a number), or none.
inline std::optional<int64_t> NumericKey(std::string_view key) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return n;
}

template <typename T>
struct LoadedT {
  std::vector<std::pair<std::string, T>> items;  // document key and record, in list order
  std::vector<DamagedDocT> damaged;
  bool missing = false;  // the collection's folder does not exist

  // True when the collection holds any document, readable or not.
  bool HasDocuments() const { return !items.empty() || !damaged.empty(); }
};

template <typename T>
Result<LoadedT<T>> LoadAll(PlenvarT& db, const std::string& collection) {
  LoadedT<T> out;
  auto rows = db.NewSelect().From(collection).Damaged(&out.damaged).Select();
  if (!rows) {
    if (!cust_error::Is(rows.error(), cust_error::FolderNotFound)) return Fail(rows.error());
    out.missing = true;
    return out;
  }
  for (auto& row : *rows) {
    T rec;
    if (auto st = structs::Decode(*row.Data, rec); !st) {
      auto folder = db.FolderPath(collection);
      auto file = folder ? db.DocumentPath(*folder, row.Id) : folder;
      out.damaged.push_back(DamagedDocT{row.Id, st.error().WithContext(file ? *file : row.Id)});
      continue;
    }
    out.items.emplace_back(row.Id, std::move(rec));
  }
  return out;
}

}  // namespace korvald::zelt
