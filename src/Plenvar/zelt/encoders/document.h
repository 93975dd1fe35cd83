// Document: one value to be stored, either a key map or a declared record (structs/fields.h).
//
// It carries the value in the two forms the encoders write: the JSON form (JSON key names) and
// the db form (`db` key names, for MessagePack). A key map has one form for both, with its keys
// in ascending byte order; a record is in declaration order. It also answers the text of the
// document's key field, which insert uses as the file name.
// Thread-safety: immutable after construction; copies share the forms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Plenvar/structs/structs.h"

namespace korvald::zelt::encoders {

using structs::Doc;
using structs::OrderedDoc;
template <typename T>
using Result = ::korvald::cust_error::Result<T>;

class Document {
 public:
  // A key map. A value that is not a JSON object gives "invalid type".
  static Result<Document> FromMap(const Doc& map);

  template <structs::Record T>
  static Document FromRecord(const T& r) {
    Document d;
    d.json_ = std::make_shared<const OrderedDoc>(structs::RecordForm(r, structs::Form::kJson));
    d.db_ = std::make_shared<const OrderedDoc>(structs::RecordForm(r, structs::Form::kDb));
    for (const auto& f : T::Fields()) {
      if (f->db().skip) continue;
      KeyField k{f->name(), f->db().whole, f->KeyText(r)};
      if (!k.text) {
        k.text = f->RecordValue(r, structs::Form::kDb)
                     .dump(-1, ' ', false, OrderedDoc::error_handler_t::replace);
      }
      d.keys_.push_back(std::move(k));
    }
    return d;
  }

  const OrderedDoc& JsonForm() const { return *json_; }
  const OrderedDoc& DbForm() const { return *db_; }
  bool is_map() const { return is_map_; }

  // The text form of the key field `pk`: for a key map, of its value under pk; for a record, of
  // the first field whose name or whole `db` tag is pk. "key field not found" otherwise.
  Result<std::string> Key(std::string_view pk) const;

 private:
  struct KeyField {
    std::string name;
    std::string db_tag;
    std::optional<std::string> text;
  };
  Document() = default;

  std::shared_ptr<const OrderedDoc> json_;
  std::shared_ptr<const OrderedDoc> db_;
  bool is_map_ = false;
  std::vector<KeyField> keys_;
};

// The text form of a scalar key value: texts unchanged, integers in decimal, booleans as
// "true"/"false", other numbers in their shortest form; other kinds as their JSON text, with
// invalid UTF-8 (possible in texts read from MessagePack) replaced by U+FFFD.
template <typename J>
std::string KeyTextOf(const J& v) {
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_number_float()) return util::FormatFloat(v.template get<double>(), 'g');
  // Integers in decimal, booleans as true/false.
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace korvald::zelt::encoders
