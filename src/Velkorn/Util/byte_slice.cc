/*
 * Reads a flag or a big-endian 32-bit number from the front of a byte span, and fails when the
 * span is too short.
 */
#include "Velkorn/Util/byte_slice.h"

#include <string>

#include "Velkorn/Util/big_endian.h"

namespace korvald::util {

cust_error::Result<bool> ByteSliceToBool(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return cust_error::Fail(cust_error::Error::Corruption("empty flag bytes"));
  return bytes[0] != 0;
}

cust_error::Result<int32_t> ByteSliceToInt32(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) {
    return cust_error::Fail(cust_error::Error::Corruption(
        "short 32-bit number: " + std::to_string(bytes.size()) + " bytes"));
  }
  // Bytes after the first four are ignored.
  return GetI32(bytes.data());
}

}  // namespace korvald::util
