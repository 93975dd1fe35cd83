/*
 * Runs an update and provides the recursive merge it uses. Update lists the folder from disk,
 * neither using nor filling the cache, and for each named document that passes the filter merges a
 * copy with the field set. It then writes the copy back, or moves it to a new key when the field
 * set changes the key field. The first failure returns at once, and documents written before it
 * stay written.
 */
#include "Plenvar/zelt/update.h"

#include "Plenvar/util/fs.h"
#include "Plenvar/zelt/cust_error/prj_error.h"

namespace korvald::zelt {

Status Merge(Doc& doc, const Doc& fields, bool strict) {
  // A field set that is not a key map merges nothing and succeeds.
  if (!fields.is_object()) return {};
  for (const auto& [k, v] : fields.items()) {
    auto it = doc.find(k);
    if (v.is_object()) {
      if (it != doc.end()) {
        // For example, doc {"a":1} with fields {"a":{"b":2}} fails, because "a" is not a key map
        // in the document.
        if (!it->is_object()) return Fail(Error::Plain("invalid filed type \"" + k + "\""));
        // Strictness is passed down, so in strict mode a missing nested key fails too, for example
        // "b" in {"a":{}}.
        if (auto s = Merge(*it, v, strict); !s) return s;
        continue;
      }
      if (strict) return Fail(Error::Plain("invalid key name \"" + k + "\""));
      doc[k] = v;
      continue;
    }
    // A value that is not a key map replaces whatever is stored, even a key map; in loose mode it
    // also adds a missing key.
    if (it == doc.end() && strict) return Fail(Error::Plain("invalid key name \"" + k + "\""));
    doc[k] = v;
  }
  return {};
}

Status UpdateT::Update() {
  if (!p_) return Fail(cust_error::IncorrectBaseNotOpened);
  const OptionsInstT opt = p_->options().CalcOption(to_);
  auto folder = p_->FolderPath(to_);
  if (!folder) return Fail(folder.error());
  auto list = p_->ListFolder(*folder, /*use_cache=*/false, /*fill_cache=*/false);
  if (!list) return Fail(list.error());
  auto where = ParseWhere(where_);
  if (!where) return Fail(where.error());
  const std::vector<std::string>& names = pk_.empty() ? **list : pk_;

  for (const auto& name : names) {
    auto doc = p_->GetDocument(name, *folder, opt);
    if (!doc) return Fail(doc.error());
    if (!Matches(**doc, whereFunc_, *where)) continue;

    std::string key = name;
    if (fieldset_.is_object()) {
      auto pk = fieldset_.find(opt.PK);
      // A document moves only when the key option is set and the field set holds that key; its
      // text form becomes the new name.
      if (!opt.PK.empty() && pk != fieldset_.end()) key = encoders::KeyTextOf(*pk);
    }
    if (key != name) {
      auto file = p_->DocumentPath(*folder, key);
      if (!file) return Fail(file.error());
      auto exists = util::IsExistsFile(*file);
      if (!exists) return Fail(exists.error());
      // The new key is checked before this document is written, so a taken key leaves both the old
      // and the new document as they were.
      if (*exists) return Fail(Error::Plain("pk " + key + " value already exist"));
    }

    Doc merged = **doc;  // a copy: the cached document stays as stored
    if (auto s = Merge(merged, fieldset_, strict_); !s) return s;
    auto out = encoders::Document::FromMap(merged);
    if (!out) return Fail(out.error());
    Status s = key == name ? p_->PutDocument(name, *folder, *out, opt)
                           : p_->RenameAndPut(*folder, name, key, *out, opt);
    if (!s) return s;
  }
  return {};
}

}  // namespace korvald::zelt
