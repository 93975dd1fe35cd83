// Key tags of declared record fields: "key,option,option...". The first piece is the key name
// (empty: the field's own name); the options are "omitempty", "omitnested", "string" and
// "flatten"; the whole tag "-" leaves the field out.
// Thread-safety: pure functions and value types.
#pragma once

#include <string>
#include <string_view>

namespace korvald::zelt::structs {

struct TagOptions {
  std::string whole;  // the tag as declared
  std::string key;    // the key name in force (the field name when the tag names none)
  bool skip = false;  // the whole tag is "-"
  bool omitempty = false;
  bool omitnested = false;
  bool string = false;
  bool flatten = false;
};

TagOptions ParseTag(std::string_view tag, std::string_view field_name);

// ASCII case-insensitive equality, for the decoder's second pass over document keys.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace korvald::zelt::structs
