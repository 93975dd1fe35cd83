/*
 * Runs one select: it resolves the collection's folder, gets its key list through the store's
 * cache (filling the cache on a miss), and walks those names, or the PKs in the caller's order,
 * reading each document. Skip and Top are applied on the way, then the where filter, then an
 * optional projection onto top-level keys. Corrupt documents are collected, not fatal, only when a
 * Damaged list was given.
 */
#include "Plenvar/zelt/select.h"

#include "Plenvar/zelt/cust_error/prj_error.h"

namespace korvald::zelt {

Result<std::vector<RecT>> SelectT::Select() {
  if (!p_) return Fail(cust_error::SelectIsClosed);
  const OptionsInstT opt = p_->options().CalcOption(from_);
  auto folder = p_->FolderPath(from_);
  if (!folder) return Fail(folder.error());
  auto list = p_->ListFolder(*folder, /*use_cache=*/true, /*fill_cache=*/true);
  if (!list) {
    if (list.error().kind() == Error::Kind::kNotFound) {
      return Fail(cust_error::Join(cust_error::FolderNotFound, list.error()));
    }
    return Fail(list.error());
  }
  // The folder list is read even when PKs are given, so a collection never written to fails here
  // with or without PKs.
  const std::vector<std::string>& names = pk_.empty() ? **list : pk_;
  auto where = ParseWhere(where_);
  if (!where) return Fail(where.error());

  std::vector<RecT> rows;
  int64_t skip = skip_;
  for (const auto& name : names) {
    // Skip counts names, not matching rows: a skipped name may be one the filter would have
    // dropped.
    if (skip > 0) {
      --skip;
      continue;
    }
    // Top is checked before each read: Top(0) reads nothing and returns no rows, and -1 never
    // stops the loop.
    if (top_ >= 0 && static_cast<int64_t>(rows.size()) >= top_) break;
    auto doc = p_->GetDocument(name, *folder, opt);
    // Only corruption errors are passed over, and only with a Damaged list; any other read failure
    // ends the select with no rows returned.
    if (!doc && damaged_ && doc.error().kind() == Error::Kind::kCorruption) {
      damaged_->push_back(DamagedDocT{name, doc.error()});
      continue;
    }
    if (!doc) return Fail(doc.error());
    if (!Matches(**doc, whereFunc_, *where)) continue;
    if (fields_.empty()) {
      rows.push_back(RecT{name, *doc});
      continue;
    }
    Doc projection = Doc::object();
    for (const auto& f : fields_) {
      auto it = (*doc)->find(f);
      if (it != (*doc)->end()) projection[f] = *it;
    }
    if (projection.empty()) continue;
    rows.push_back(RecT{name, std::make_shared<const Doc>(std::move(projection))});
  }
  return rows;
}

}  // namespace korvald::zelt
