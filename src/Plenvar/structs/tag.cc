/*
 * Splits a field's key tag into its key name and option flags, and compares texts ignoring ASCII
 * case. ParseTag keeps the raw tag in `whole`, so lookups by the full tag still work.
 */
#include "Plenvar/structs/tag.h"

#include <cctype>

namespace korvald::zelt::structs {

TagOptions ParseTag(std::string_view tag, std::string_view field_name) {
  TagOptions t;
  t.whole = std::string(tag);
  if (tag == "-") {
    t.skip = true;
    t.key = std::string(field_name);
    return t;
  }
  size_t comma = tag.find(',');
  std::string_view key = tag.substr(0, comma);
  t.key = key.empty() ? std::string(field_name) : std::string(key);
  // Each pass drops the text up to and including the comma, so "id,omitempty,string" yields key
  // "id" and sets omitempty and string; unknown or empty pieces set nothing.
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt == "omitempty") t.omitempty = true;
    if (opt == "omitnested") t.omitnested = true;
    if (opt == "string") t.string = true;
    if (opt == "flatten") t.flatten = true;
  }
  return t;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace korvald::zelt::structs
