// Feeds arbitrary bytes to the field-stream reader. The input is a run of (op, field) pairs: one
// op byte chooses the next read, the field bytes follow. Checks that no read goes past the end,
// that a failed fixed-width read leaves the position alone, and that a map that reads back
// re-encodes to bytes that read back to the same map encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lintra/lintra.h"

namespace {

using korvald::lintra::LintraT;
using korvald::lintra::MapT;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<uint8_t> Encode(const MapT& m) {
  LintraT w = LintraT::NewFlow(-1, -1);
  w.AddMap(m);
  auto p = w.GetPack();
  return std::vector<uint8_t>(p.begin() + 4, p.end());
}

void MapRoundTrip(const MapT& m) {
  const std::vector<uint8_t> once = Encode(m);
  LintraT r(once);
  auto again = r.GetMap();
  Check(again.has_value() && r.Remaining() == 0);
  Check(Encode(*again) == once);
}

template <typename T>
void FixedWidth(LintraT& r, T (LintraT::*get)(), int64_t width) {
  const int64_t before = r.Offset();
  const int64_t left = r.Remaining();
  auto v = (r.*get)();
  Check(v.has_value() ? r.Offset() == before + width : r.Offset() == before && left < width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LintraT r(std::span<const uint8_t>(data, size));
  while (r.Remaining() > 0) {
    const uint8_t op = *r.GetByte();
    switch (op % 10) {
      case 0:
        FixedWidth(r, &LintraT::GetInt, 8);
        break;
      case 1:
        FixedWidth(r, &LintraT::GetInt32, 4);
        break;
      case 2:
        FixedWidth(r, &LintraT::GetInt16, 2);
        break;
      case 3:
        FixedWidth(r, &LintraT::GetFloat, 8);
        break;
      case 4: {
        const int64_t before = r.Offset();
        auto s = r.GetString();
        Check(s.has_value() || r.Offset() == before || r.Offset() == before + 4);
        break;
      }
      case 5:
        FixedWidth(r, &LintraT::GetBool, 1);
        break;
      case 6: {
        auto n = r.GetInt16();
        if (n) {
          const int64_t before = r.Offset();
          auto b = r.GetBytes(*n);
          Check(b ? static_cast<int64_t>(b->size()) == *n : r.Offset() == before);
        }
        break;
      }
      case 7:
      case 8: {
        auto m = r.GetMap();
        if (m) MapRoundTrip(*m);
        break;
      }
      default: {
        auto v = r.GetStringView();
        if (v) Check(v->size() <= size);
        break;
      }
    }
    Check(r.Offset() >= 0 && r.Remaining() >= 0 && r.Offset() <= static_cast<int64_t>(size));
  }
  return 0;
}
