// Feeds arbitrary texts to the record pointer decoder. The first byte chooses whether the rest is
// decoded as it stands, or as a body behind its correct checksum (so that the fuzzer reaches the
// field parsing behind the checksum). Checks that a refused text leaves the numbers alone, and
// that an accepted one prints to a text that decodes to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Velkorn/record_pointer.h"
#include "cust_error/catalogue.h"

namespace {

using korvald::velkorn::CrcX25;
using korvald::velkorn::RecordPointerT;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", CrcX25(text));
    text = crc + text;
  }
  RecordPointerT p{7, 8, 9, ""};
  auto st = p.Decode(text);
  if (!st) {
    Check(st.error().Is(korvald::cust_error::DataIncorrectCP));
    Check(p.Id == 7 && p.Offset == 8 && p.Row == 9);
    return 0;
  }
  Check(p.cp == text);
  const std::string again = p.String();
  RecordPointerT q;
  Check(static_cast<bool>(q.Decode(again)));
  Check(q.Id == p.Id && q.Offset == p.Offset && q.Row == p.Row && q.String() == again);
  return 0;
}
