// RecordPointerT: a position in a series (series Id, block Offset, Row in the block), exchanged
// with clients as a checksummed hexadecimal text.
//
// Text: the CRC-16/X-25 of the body as exactly four lower-case hex digits, then the body:
//   <2 hex digits: length of A><A = Id in hex><2 hex digits: length of B><B = Offset in hex>
//   <Row in hex>
// Numbers are lower-case hex without leading zeros ("0" for zero), negatives as "-" and the hex of
// the magnitude. Example: Id 5, Offset 4050, Row 3 -> body 01503fd23, text cf0101503fd23.
// Decode accepts either letter case and one leading "+" or "-" in a field, but the checksum covers
// the exact characters, so a changed letter case fails. Decoding checks form and checksum only;
// the block layer checks a decoded pointer against the data before a read uses it
// (BlocksT::GetPointerBlock).
// Thread-safety: a value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cust_error/error.h"

namespace korvald::velkorn {

// A pointer's text held in place, for a reply that writes it at once: no allocation.
class PointerTextT {
 public:
  // The longest text: the check, two length-prefixed fields and a row, signs included.
  static constexpr size_t kMaxSize = 64;

  PointerTextT() = default;
  // The first kMaxSize characters of `text`.
  explicit PointerTextT(std::string_view text);
  std::string_view view() const { return {chars_, size_}; }

 private:
  friend struct RecordPointerT;
  char chars_[kMaxSize];
  uint8_t size_ = 0;
};

struct RecordPointerT {
  int64_t Id = 0;
  int64_t Offset = 0;
  int64_t Row = 0;
  std::string cp;  // the text it was decoded from; empty for pointers built by the engine

  std::string String() const { return std::string(Text().view()); }
  PointerTextT Text() const;
  // DataIncorrectCP when the text is malformed or its checksum does not match.
  cust_error::Status Decode(std::string_view text);
};

// The checksum of a pointer text's body: CRC-16/X-25 of its characters.
uint16_t CrcX25(std::string_view bytes);

}  // namespace korvald::velkorn
