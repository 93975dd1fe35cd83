/*
 * Builds a Document from a key map and finds the text of a key field for either kind of Document.
 */
#include "Plenvar/zelt/encoders/document.h"

namespace korvald::zelt::encoders {

using ::korvald::cust_error::Error;
using ::korvald::cust_error::Fail;

Result<Document> Document::FromMap(const Doc& map) {
  if (!map.is_object()) return Fail(Error::InvalidArgument("invalid type"));
  Document d;
  d.is_map_ = true;
  // A key map keeps one ordered copy, shared as both the JSON and the db form.
  d.json_ = std::make_shared<const OrderedDoc>(map);
  d.db_ = d.json_;
  return d;
}

Result<std::string> Document::Key(std::string_view pk) const {
  if (is_map_) {
    auto it = json_->find(std::string(pk));
    if (it != json_->end()) return KeyTextOf(*it);
    return Fail(Error::Plain("key field not found"));
  }
  // Record keys are scanned in field order, and the first field that matches by name or db tag
  // wins.
  for (const auto& k : keys_) {
    if (k.name == pk || k.db_tag == pk) return *k.text;
  }
  return Fail(Error::Plain("key field not found"));
}

}  // namespace korvald::zelt::encoders
