// The value-type codes of series: the elementary data types of IEC 61131-3 in their standard order
// and two generic types. Persisted in every series record and backup file: never renumber.
//
// Codes 19 (STRING), 20 (WSTRING) and 28 (BANY) are stored as blob records of any length; every
// other code in the 8-byte form (convert.h). LTIME (12) is refused for new series.
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

namespace korvald::tamv_types {

enum TypeCode : int64_t {
  BOOL = 0,
  SINT = 1,
  INT = 2,
  DINT = 3,
  LINT = 4,
  USINT = 5,
  UINT = 6,
  UDINT = 7,
  ULINT = 8,
  REAL = 9,
  LREAL = 10,
  TIME = 11,
  LTIME = 12,
  DATE = 13,
  LDATE = 14,
  TIME_OF_DAY = 15,
  TOD = 15,
  LTIME_OF_DAY = 16,
  LTOD = 16,
  DATE_AND_TIME = 17,
  DT = 17,
  LDATE_AND_TIME = 18,
  LDT = 18,
  STRING = 19,
  WSTRING = 20,
  CHAR = 21,
  WCHAR = 22,
  BYTE = 23,
  WORD = 24,
  DWORD = 25,
  LWORD = 26,
  SANY = 27,
  BANY = 28,
};

}  // namespace korvald::tamv_types
