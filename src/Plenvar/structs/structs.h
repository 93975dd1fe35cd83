// Struct-to-map conversion and the generic record decoder, driven by the field declarations of
// fields.h (read its header for how a record declares its fields).
//
//   Map(r)              key map of r by `db` key names; options omitempty, omitnested, string,
//                       flatten; nested records become key maps, lists of records lists of them
//   RecordForm(r, f)    r as the store writes it: fields in declaration order, keyed by the
//                       `db` (Form::kDb) or JSON (Form::kJson) names, omitempty and "-" honoured
//   Decode(doc, r, f)   fills r from a stored document (rules in fields.h)
//   KeyText(r, pk)      text of the first field whose name, or whose whole `db` tag, is pk
//
// Thread-safety: pure functions over the record given; see fields.h.
#pragma once

#include "Plenvar/structs/fields.h"

namespace korvald::zelt::structs {

template <Record T>
OrderedDoc RecordForm(const T& r, Form form) {
  OrderedDoc out = OrderedDoc::object();
  for (const auto& f : T::Fields()) {
    const TagOptions& tag = f->tag(form);
    if (f->is_private() || tag.skip) continue;
    if (tag.omitempty && f->IsZero(r)) continue;
    out[tag.key] = f->RecordValue(r, form);
  }
  return out;
}

template <Record T>
Doc Map(const T& r) {
  Doc out = Doc::object();
  for (const auto& f : T::Fields()) {
    const TagOptions& tag = f->db();
    if (f->is_private() || tag.skip) continue;
    if (tag.omitempty && f->IsZero(r)) continue;
    if (tag.string) {
      if (auto s = f->StringForm(r)) out[tag.key] = *s;
      continue;
    }
    Doc value;
    bool sub = false;
    if (tag.omitnested) {
      value = Doc(f->RecordValue(r, Form::kDb));
    } else {
      value = f->MapValue(r);
      sub = f->IsSubRecord();
    }
    if (tag.flatten && sub && value.is_object()) {
      for (auto& [k, v] : value.items()) out[k] = v;
    } else {
      out[tag.key] = std::move(value);
    }
  }
  return out;
}

template <Record T>
Status Decode(const Doc& doc, T& r, Form form) {
  if (!doc.is_object()) return Fail(detail::Unconvertible("", "map", doc));
  return detail::DecodeRecord(doc, r, form, "");
}

// The text form of r's key field `pk`, or "key field not found". A field of a kind without a
// text form (a record or a list) gives its JSON text, invalid UTF-8 replaced by U+FFFD.
template <Record T>
Result<std::string> KeyText(const T& r, std::string_view pk) {
  for (const auto& f : T::Fields()) {
    if (f->db().skip) continue;
    if (f->name() != pk && f->db().whole != pk) continue;
    if (auto t = f->KeyText(r)) return *t;
    return f->RecordValue(r, Form::kDb).dump(-1, ' ', false, OrderedDoc::error_handler_t::replace);
  }
  return Fail(Error::Plain("key field not found"));
}

}  // namespace korvald::zelt::structs
