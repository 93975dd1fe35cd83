/*
 * Builds the decoder's InvalidArgument errors for a value of the wrong type or out of range.
 * TypeName maps the document value's kind to a type word, and ValueText renders the value itself,
 * so each message quotes the key, the wanted type and what was found.
 */
#include "Plenvar/structs/structs.h"

namespace korvald::zelt::structs::detail {
namespace {

std::string TypeName(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::string:
      return "string";
    case Doc::value_t::boolean:
      return "bool";
    case Doc::value_t::number_integer:
      return "int64";
    case Doc::value_t::number_unsigned:
      return "uint64";
    case Doc::value_t::number_float:
      return "float64";
    case Doc::value_t::object:
      return "map[string]interface {}";
    case Doc::value_t::array:
      return "[]interface {}";
    case Doc::value_t::binary:
      return "[]uint8";
    default:
      return "<nil>";
  }
}

std::string ValueText(const Doc& v) {
  if (v.is_string()) return v.get<std::string>();
  // Floats use the shortest round-trip digits in 'g' layout: 1e21 prints as "1e+21" and 0.5 as
  // "0.5", not in the document library's own number text.
  if (v.is_number_float()) return util::FormatFloat(v.get<double>(), 'g');
  // Texts read from MessagePack may hold invalid UTF-8, which a strict dump throws on.
  return v.dump(-1, ' ', false, Doc::error_handler_t::replace);
}

}  // namespace

Error Unconvertible(const std::string& key, std::string_view want, const Doc& got) {
  return Error::InvalidArgument("'" + key + "' expected type '" + std::string(want) +
                                "', got unconvertible type '" + TypeName(got) + "', value: '" +
                                ValueText(got) + "'");
}

Error Overflow(const std::string& key, const Doc& got, std::string_view want) {
  return Error::InvalidArgument("cannot parse '" + key + "', " + ValueText(got) + " overflows " +
                                std::string(want));
}

}  // namespace korvald::zelt::structs::detail
