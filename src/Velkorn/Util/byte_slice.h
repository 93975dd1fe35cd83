// Readers of single values at the front of a byte run (flags of the legacy account file, record
// lengths of the index files and legacy task files).
//
// A run too short for the value is a corruption error: the bytes come from files.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>

#include "cust_error/error.h"

namespace korvald::util {

// The first byte, non-zero meaning true.
cust_error::Result<bool> ByteSliceToBool(std::span<const uint8_t> bytes);

// The first four bytes as a big-endian signed 32-bit number.
cust_error::Result<int32_t> ByteSliceToInt32(std::span<const uint8_t> bytes);

}  // namespace korvald::util
