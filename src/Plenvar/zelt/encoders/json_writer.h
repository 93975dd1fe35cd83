// The JSON text the store writes (documents, and any other JSON the server writes the same way).
//
// Form: object members in the order the value holds them (a record form: declaration order; a
// key map: ascending byte order); texts with '"' and '\' escaped, \b \f \n \r \t as short
// escapes, other control characters and "<", ">", "&", U+2028, U+2029 as \u00XX / \u2028
// escapes, and invalid UTF-8 replaced by \ufffd; integers in decimal; other numbers in their
// shortest form (util::JsonNumber); byte strings as standard base64 texts. Indented output puts
// every member and element on its own line, starting with `prefix` and one `indent` per level,
// "key": value with one blank after the colon, and leaves empty objects and lists as {} and [].
// NaN and infinities cannot be written: "json: unsupported value: NaN" (or "+Inf", "-Inf").
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "Plenvar/structs/fields.h"

namespace korvald::zelt::encoders {

::korvald::cust_error::Result<std::string> WriteJson(const structs::OrderedDoc& v);
::korvald::cust_error::Result<std::string> WriteJsonIndent(const structs::OrderedDoc& v,
                                                           std::string_view prefix,
                                                           std::string_view indent);

}  // namespace korvald::zelt::encoders
