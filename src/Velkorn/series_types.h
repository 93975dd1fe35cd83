// The series type codes (IEC 61131-3 elementary types plus two generic ones) and their classes.
// Codes are persisted in ".srd" and sent to clients: never renumber.
//   0 BOOL 1 SINT 2 INT 3 DINT 4 LINT 5 USINT 6 UINT 7 UDINT 8 ULINT 9 REAL 10 LREAL 11 TIME
//   12 LTIME (refused for new series) 13 DATE 14 LDATE 15 TIME_OF_DAY/TOD 16 LTIME_OF_DAY/LTOD
//   17 DATE_AND_TIME/DT 18 LDATE_AND_TIME/LDT 19 STRING 20 WSTRING 21 CHAR 22 WCHAR 23 BYTE
//   24 WORD 25 DWORD 26 LWORD 27 SANY (8 bytes of no stated type) 28 BANY (raw byte string)
// STRING, WSTRING and BANY are BlobClass (variable-length records), every other type SimpleClass.
// Thread-safety: constants and pure functions.
#pragma once

#include <cstdint>

#include "Velkorn/block_format.h"
#include "cust_error/error.h"
#include "tamv-convert/type_codes.h"

namespace korvald::velkorn {

// The codes themselves are the value conversion's (one list for the whole server).
using SeriesType = tamv_types::TypeCode;
using enum tamv_types::TypeCode;

// The class of any code in 0..28 (LTIME counts as SimpleClass here).
inline constexpr uint8_t ClassOfType(int64_t type) {
  return (type == STRING || type == WSTRING || type == BANY) ? BlobClass : SimpleClass;
}

// The class of a type allowed for a new series; 12 and codes outside 0..28 give
// IncorrectNewSeriesType.
cust_error::Result<uint8_t> ValidSeriesType(int64_t type);

}  // namespace korvald::velkorn
