/*
 * Removes documents of a collection, or only named fields of them. RemoveField walks a
 * "/"-separated path through nested objects; Remove reads a document only when a condition or a
 * field set needs it, then rewrites or deletes each match.
 */
#include "Plenvar/zelt/remove.h"

#include "Plenvar/zelt/cust_error/prj_error.h"

namespace korvald::zelt {

Status RemoveField(Doc& doc, const std::string& path) {
  Doc* at = &doc;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string piece = path.substr(pos, slash == std::string::npos ? path.npos : slash - pos);
    if (slash == std::string::npos) {
      // A last piece that is absent, or a parent that is not an object, is no error.
      if (at->is_object()) at->erase(piece);
      return {};
    }
    auto it = at->find(piece);
    // For "a/b/c" both "a" and "a/b" must exist and be objects, otherwise FieldsNotFound.
    if (!at->is_object() || it == at->end() || !it->is_object()) {
      return Fail(cust_error::FieldsNotFound);
    }
    at = &*it;
    pos = slash + 1;
  }
}

Result<int64_t> RemoveT::Remove() {
  if (!p_) return Fail(cust_error::IncorrectBaseNotOpened);
  auto folder = p_->FolderPath(from_);
  if (!folder) return Fail(folder.error());
  auto list = p_->ListFolder(*folder, /*use_cache=*/true, /*fill_cache=*/pk_.empty());
  if (!list) return Fail(list.error());
  // Keys given by the caller replace the listing; the folder is still listed, so an unreadable
  // folder fails first.
  const std::vector<std::string>& names = pk_.empty() ? **list : pk_;
  auto where = ParseWhere(where_);
  if (!where) return Fail(where.error());
  const OptionsInstT opt = p_->options().CalcOption(from_);

  int64_t removed = 0;
  if (top_ == 0) return removed;
  const bool need_doc = whereFunc_ || *where || !fieldset_.empty();
  for (const auto& name : names) {
    DocPtr doc;
    if (need_doc) {
      auto d = p_->GetDocument(name, *folder, opt);
      if (!d) return Fail(d.error());
      doc = *d;
      if (!Matches(*doc, whereFunc_, *where)) continue;
    }
    if (!fieldset_.empty()) {
      Doc copy = *doc;
      for (const auto& path : fieldset_) {
        (void)RemoveField(copy, path);  // a path that is not there is passed over
        // The count grows once per path per matching document, whether or not the field was there.
        ++removed;
      }
      auto out = encoders::Document::FromMap(copy);
      if (!out) return Fail(out.error());
      if (auto s = p_->PutDocument(name, *folder, *out, opt); !s) return Fail(s.error());
      continue;
    }
    if (auto s = p_->RemoveDocumentFile(*folder, name); !s) return Fail(s.error());
    ++removed;
  }
  return removed;
}

}  // namespace korvald::zelt
