#include "Velkorn/read_common.h"

#include <string>
#include <type_traits>

#include "Velkorn/Config/cfg.h"
#include "Velkorn/logger/logger.h"
#include "cust_error/catalogue.h"

namespace korvald::velkorn {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;
using cust_error::Status;

ReadDeadline::ReadDeadline(const ReadCancel& caller) : stop_(caller.stop), at_(caller.deadline) {
  const auto timeout = config::Cfg.DTimeout();
  const auto now = ReadClock::now();
  // A deadline beyond the clock's range is no narrower than the caller's.
  if (ReadClock::time_point::max() - now > timeout) {
    const auto mine = now + std::chrono::duration_cast<ReadClock::duration>(timeout);
    if (mine < at_) at_ = mine;
  }
}

Status ReadDeadline::Check() const {
  if (stop_.stop_requested()) {
    Error e = Error::Plain("context canceled");
    LOG_DEBUG(e.Message());
    return Fail(std::move(e));
  }
  if (ReadClock::now() >= at_) {
    Error e = Error::Deadline();
    LOG_DEBUG(e.Message());
    return Fail(std::move(e));
  }
  return {};
}

namespace {

// An empty blob block (the series' last block) has no body and an empty Max.
bool EmptyBlob(const BlockHeader& h) {
  return h.Class == BlobClass && h.Offset == 0 && h.Max == kEmptyMax;
}

}  // namespace

namespace read_detail {

Error CorruptBlock(int64_t offset) {
  return Error(cust_error::BaseBlockDataCorrupt).WithContext("block " + std::to_string(offset));
}

Result<BlockSnap> CheckedHeader(const BlocksT& bl, const RowBlockT& b, int64_t id) {
  const BlockHeader h = b.Header();
  if (!(h.BodyFits(bl.BlockDataSize) || EmptyBlob(h)) || b.Id != id) {
    return Fail(CorruptBlock(b.BlockOffset));
  }
  BlockSnap s;
  s.BlockOffset = b.BlockOffset;
  s.Offset = b.Offset;
  s.NextBlock = b.NextBlock;
  s.PreviewBlock = b.PreviewBlock;
  s.Min = b.Min;
  s.Max = b.Max;
  s.Id = b.Id;
  s.Class = b.Class;
  s.loaded = false;
  return s;
}

}  // namespace read_detail

Result<BlockSnap> SnapOf(BlocksT& bl, BlockRef& ref, int64_t id, bool load) {
  if (load) {
    std::unique_lock lk(ref.block->mx);
    const bool empty = EmptyBlob(ref.block->Header());
    lk.unlock();
    if (empty) load = false;
  }
  if (load) {
    if (auto st = bl.GetBlockData(*ref.block); !st) return Fail(st.error());
  }
  BlockSnap s;
  {
    std::lock_guard lk(ref.block->mx);
    const RowBlockT& b = *ref.block;
    auto checked = read_detail::CheckedHeader(bl, b, id);
    if (!checked) return Fail(checked.error());
    s = std::move(*checked);
    s.loaded = true;
    if (load) {
      if (b.Class == SimpleClass) {
        if (b.Rows.size() < static_cast<size_t>(b.Offset)) {
          return Fail(read_detail::CorruptBlock(b.BlockOffset));
        }
        s.Rows.assign(b.Rows.begin(), b.Rows.begin() + b.Offset);
      } else {
        const size_t n = std::min(b.Blob.size(), static_cast<size_t>(std::max<int64_t>(b.Max, 0)));
        s.Blob.assign(b.Blob.begin(), b.Blob.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } else {
      s.loaded = EmptyBlob(b.Header());
    }
  }
  ref.Release();
  return s;
}

namespace {

Result<BlockSnap> Snap(BlocksT& bl, int64_t offset, int64_t id, bool load) {
  auto ref = bl.GetBlockInfoByOffset(offset, id, Access::kReader);
  if (!ref) return Fail(ref.error());
  return SnapOf(bl, *ref, id, load);
}

}  // namespace

Result<BlockSnap> SnapHeader(BlocksT& bl, int64_t offset, int64_t id) {
  return Snap(bl, offset, id, false);
}

Result<BlockSnap> SnapLoaded(BlocksT& bl, int64_t offset, int64_t id) {
  return Snap(bl, offset, id, true);
}

Status LoadSnap(BlocksT& bl, BlockSnap& b) {
  if (b.loaded) return {};
  auto s = SnapLoaded(bl, b.BlockOffset, b.Id);
  if (!s) return Fail(s.error());
  b = std::move(*s);
  return {};
}

ValueT FromTyped(tamv_types::Value v) {
  return std::visit(
      [](auto&& x) -> ValueT {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, float> ||
                      std::is_same_v<X, double> || std::is_same_v<X, std::string> ||
                      std::is_same_v<X, tamv_types::Bytes>) {
          return ValueT(std::move(x));
        } else if constexpr (std::is_same_v<X, std::array<uint8_t, 8>>) {
          return ValueT(Raw8(x));
        } else if constexpr (std::is_integral_v<X> && std::is_signed_v<X>) {
          return ValueT(static_cast<int64_t>(x));
        } else if constexpr (std::is_integral_v<X>) {
          return ValueT(static_cast<uint64_t>(x));
        } else {
          return ValueT();
        }
      },
      std::move(v));
}

tamv_types::Value ToTyped(const ValueT& v) {
  return std::visit(
      [](const auto& x) -> tamv_types::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, int64_t> ||
                      std::is_same_v<X, uint64_t> || std::is_same_v<X, float> ||
                      std::is_same_v<X, double>) {
          return tamv_types::Value(x);
        } else {
          return tamv_types::Value();
        }
      },
      v);
}

Result<ValueT> DecodeValue(const Converter& conv, std::span<const uint8_t> bytes) {
  if (!conv) return ValueT(Bytes(bytes.begin(), bytes.end()));
  auto v = conv(bytes);
  if (!v) return Fail(v.error());
  return FromTyped(std::move(*v));
}

Result<RecT> MakeRec(const RowT& row, const Converter& conv) {
  RecT r;
  r.Time = row.Time;
  r.Q = row.Q;
  if (!conv) {
    r.Value = row.Val;
    return r;
  }
  auto v = conv(row.Val);
  if (!v) return Fail(v.error());
  r.Value = FromTyped(std::move(*v));
  return r;
}

}  // namespace korvald::velkorn
