/*
 * Implements both roles of LintraT. A writer made by NewFlow fills a pooled buffer through
 * Reserve, which each Add call uses to claim room at offset_. GetPack then stamps the type and
 * payload length into the five bytes kept free at the front. A reader walks a borrowed span with
 * Peek and advances offset_ only after a read has found its bytes. Maps are written and read
 * recursively by AddMapBody and GetMapBody, and the reader bounds the nesting with kMaxMapDepth.
 */
#include "lintra/lintra.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Velkorn/Util/big_endian.h"
#include "lintra/buffer_pool.h"

namespace korvald::lintra {

LintraT::LintraT(std::span<const uint8_t> bytes, int64_t offset) : in_(bytes) {
  // Clamped into 0..size so that in_.size() - offset_, which Peek and the range checks subtract,
  // never wraps: offset -3 starts at 0, and offset 100 over 10 bytes starts at the end with
  // nothing left.
  offset_ = offset <= 0 ? 0 : std::min(static_cast<size_t>(offset), bytes.size());
}

LintraT LintraT::NewFlow(int8_t pacType, int64_t size) {
  LintraT w;
  w.writer_ = true;
  w.pacType_ = pacType;
  w.empty_ = size == 0;
  // A negative size takes kDefaultHint; the step sizes both the first buffer and each later
  // growth.
  w.stepSize_ = size < 0 ? kDefaultHint : size;
  // The pool may hand back a longer buffer that still holds old bytes; GetPack returns only bytes
  // up to offset_, all of them written by Adds or by its own header.
  w.buf_ = Pool().Get(static_cast<size_t>(w.stepSize_ + kHeaderSize));
  w.offset_ = kHeaderSize;
  return w;
}

LintraT::LintraT(LintraT&& o) noexcept { *this = std::move(o); }

LintraT& LintraT::operator=(LintraT&& o) noexcept {
  if (this == &o) return *this;
  // This writer's own buffer goes back to the pool before o's is taken, so it is not lost.
  Free();
  writer_ = o.writer_;
  empty_ = o.empty_;
  pacType_ = o.pacType_;
  typeByte_ = o.typeByte_;
  stepSize_ = o.stepSize_;
  buf_ = std::move(o.buf_);
  in_ = o.in_;
  offset_ = o.offset_;
  // o is left as a non-writer with an empty span, so its destructor's Free does nothing and the
  // buffer returns to the pool only once.
  o.buf_.clear();
  o.writer_ = false;
  o.in_ = {};
  o.offset_ = 0;
  return *this;
}

void LintraT::Free() {
  if (!writer_) return;
  // Cleared before the Put, so a second Free, or the destructor after Free, returns at once.
  writer_ = false;
  Pool().Put(std::move(buf_));
  // Leaves buf_ as a plain empty vector whatever the moved-from state was, so BufLen reads 0.
  buf_ = std::vector<uint8_t>();
}

uint8_t* LintraT::Reserve(size_t k) {
  if (!writer_ || empty_) return nullptr;
  const size_t need = offset_ + k;
  if (buf_.size() < need) {
    // Grow by the step, or to twice what is needed when the step is too small, so that a run of
    // small fields over a small hint grows geometrically rather than by a fixed multiple.
    buf_.resize(std::max(buf_.size() + static_cast<size_t>(stepSize_), 2 * need));
  }
  // Taken after any resize, since resize may move the storage; the pointer is valid only until the
  // next Reserve.
  uint8_t* p = buf_.data() + offset_;
  offset_ = need;
  return p;
}

void LintraT::AddInt64(int64_t v) {
  if (uint8_t* p = Reserve(8)) util::PutI64(p, v);
}

void LintraT::AddInt32(int32_t v) {
  if (uint8_t* p = Reserve(4)) util::PutI32(p, v);
}

void LintraT::AddFloat(double v) {
  if (uint8_t* p = Reserve(8)) util::PutF64(p, v);
}

void LintraT::AddString(std::string_view s) {
  // One reservation covers the length and the text so that they land together; an empty text is
  // written as a length of 0 with no bytes.
  if (uint8_t* p = Reserve(4 + s.size())) {
    util::PutU32(p, static_cast<uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(p + 4, s.data(), s.size());
  }
}

void LintraT::AddBool(bool v) {
  if (uint8_t* p = Reserve(1)) *p = v ? 1 : 0;
}

void LintraT::AddByte(uint8_t v) {
  if (uint8_t* p = Reserve(1)) *p = v;
}

void LintraT::AddBytes(std::span<const uint8_t> b) {
  // With nothing to copy, no room is reserved either.
  if (b.empty()) return;
  if (uint8_t* p = Reserve(b.size())) std::memcpy(p, b.data(), b.size());
}

void LintraT::AddMap(const MapT& m) {
  // For a reader or an empty packet the map is not walked at all, since every nested Add would do
  // nothing.
  if (!writer_ || empty_) return;
  AddMapBody(m);
}

void LintraT::AddMapBody(const MapT& m) {
  AddInt64(static_cast<int64_t>(m.size()));
  for (const auto& [key, val] : m) {
    AddString(key);
    // The tag is the variant index, written as 8 bytes ahead of the value.
    AddInt64(static_cast<int64_t>(val.tag()));
    switch (val.tag()) {
      case MapTag::String:
        AddString(std::get<std::string>(val.v));
        break;
      case MapTag::Int:
        AddInt64(std::get<int64_t>(val.v));
        break;
      case MapTag::Float:
        AddFloat(std::get<double>(val.v));
        break;
      case MapTag::Bool:
        AddBool(std::get<bool>(val.v));
        break;
      case MapTag::Byte:
        AddByte(std::get<uint8_t>(val.v));
        break;
      case MapTag::Map:
        AddMapBody(std::get<MapT>(val.v));
        break;
      case MapTag::Bytes: {
        const auto& b = std::get<std::vector<uint8_t>>(val.v);
        AddInt64(static_cast<int64_t>(b.size()));
        AddBytes(b);
        break;
      }
    }
  }
}

std::span<const uint8_t> LintraT::GetPack() {
  if (!writer_) return {};
  // An empty packet ignores every Add and comes out as the type byte alone, kept in typeByte_ so
  // that the span outlives this call.
  if (empty_) {
    typeByte_ = static_cast<uint8_t>(pacType_);
    return {&typeByte_, 1};
  }
  buf_[0] = static_cast<uint8_t>(pacType_);
  // The header is rewritten on each call from the current offset, so the length also counts fields
  // added after an earlier GetPack.
  util::PutU32(&buf_[1], static_cast<uint32_t>(offset_ - kHeaderSize));
  // A negative type drops only the type byte. Type 3 with two AddInt64 gives offset 21 and a
  // 21-byte packet whose length field says 16. Type -1 with the same fields gives 20 bytes,
  // starting at the length.
  const size_t from = pacType_ < 0 ? 1 : 0;
  return {buf_.data() + from, offset_ - from};
}

std::optional<int64_t> LintraT::GetInt64() {
  const uint8_t* p = Peek(8);
  if (!p) return std::nullopt;
  // The position moves only after Peek has found all 8 bytes, so a short read leaves it unchanged.
  offset_ += 8;
  return util::GetI64(p);
}

std::optional<int32_t> LintraT::GetInt32() {
  const uint8_t* p = Peek(4);
  if (!p) return std::nullopt;
  offset_ += 4;
  return util::GetI32(p);
}

std::optional<int16_t> LintraT::GetInt16() {
  const uint8_t* p = Peek(2);
  if (!p) return std::nullopt;
  offset_ += 2;
  return util::GetI16(p);
}

std::optional<double> LintraT::GetFloat() {
  const uint8_t* p = Peek(8);
  if (!p) return std::nullopt;
  offset_ += 8;
  return util::GetF64(p);
}

std::optional<std::string_view> LintraT::GetStringView() {
  const uint8_t* p = Peek(4);
  if (!p) return std::nullopt;
  const int32_t len = util::GetI32(p);
  offset_ += 4;
  // Peek has ensured four bytes, so the subtraction cannot wrap; when this check fails, the
  // position already stands past the length.
  if (len < 0 || static_cast<size_t>(len) > in_.size() - offset_) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(in_.data() + offset_);
  offset_ += static_cast<size_t>(len);
  // A one-byte length holding 0 reads as empty text after that byte is consumed: 00 00 00 01 00
  // moves the position by 5 and yields an empty view.
  if (len == 1 && text[0] == '\0') return std::string_view();
  return std::string_view(text, static_cast<size_t>(len));
}

std::optional<std::string> LintraT::GetString() {
  auto v = GetStringView();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<bool> LintraT::GetBool() {
  const uint8_t* p = Peek(1);
  if (!p) return std::nullopt;
  offset_ += 1;
  return *p != 0;
}

std::optional<uint8_t> LintraT::GetByte() {
  const uint8_t* p = Peek(1);
  if (!p) return std::nullopt;
  offset_ += 1;
  return *p;
}

std::optional<std::span<const uint8_t>> LintraT::GetBytesView(int64_t count) {
  // A negative count is rejected before the cast to unsigned, where -1 would become a huge number;
  // on failure the position stays.
  if (count < 0 || static_cast<uint64_t>(count) > in_.size() - offset_) return std::nullopt;
  std::span<const uint8_t> out = in_.subspan(offset_, static_cast<size_t>(count));
  offset_ += static_cast<size_t>(count);
  return out;
}

std::optional<std::vector<uint8_t>> LintraT::GetBytes(int64_t count) {
  auto v = GetBytesView(count);
  if (!v) return std::nullopt;
  return std::vector<uint8_t>(v->begin(), v->end());
}

std::optional<MapT> LintraT::GetMap() {
  MapT out;
  // The outermost map is depth 1; on failure the partly filled map is discarded.
  if (!GetMapBody(out, 1)) return std::nullopt;
  return out;
}

bool LintraT::GetMapBody(MapT& out, int depth) {
  // Checked before the count is read, so a map at depth 33 fails with the position at its start.
  if (depth > kMaxMapDepth) return false;
  auto count = GetInt64();
  if (!count) return false;
  // Every entry takes at least a key length and a tag, so the loop ends with the bytes even for a
  // huge count; the count never sizes anything.
  for (int64_t i = 0; i < *count; ++i) {
    auto key = GetString();
    if (!key) return false;
    auto tag = GetInt64();
    if (!tag) return false;
    MapValue val;
    switch (*tag) {
      case static_cast<int64_t>(MapTag::String): {
        auto s = GetString();
        if (!s) return false;
        val.v = std::move(*s);
        break;
      }
      case static_cast<int64_t>(MapTag::Int): {
        auto n = GetInt64();
        if (!n) return false;
        val.v = *n;
        break;
      }
      case static_cast<int64_t>(MapTag::Float): {
        auto f = GetFloat();
        if (!f) return false;
        val.v = *f;
        break;
      }
      case static_cast<int64_t>(MapTag::Bool): {
        auto b = GetBool();
        if (!b) return false;
        val.v = *b;
        break;
      }
      case static_cast<int64_t>(MapTag::Byte): {
        auto b = GetByte();
        if (!b) return false;
        val.v = *b;
        break;
      }
      case static_cast<int64_t>(MapTag::Map): {
        MapT nested;
        if (!GetMapBody(nested, depth + 1)) return false;
        val.v = std::move(nested);
        break;
      }
      case static_cast<int64_t>(MapTag::Bytes): {
        auto n = GetInt64();
        if (!n) return false;
        auto b = GetBytes(*n);  // a negative or overlong length fails before allocating
        if (!b) return false;
        val.v = std::move(*b);
        break;
      }
      default:
        continue;  // an unknown tag: the entry is dropped, the next key follows the tag
    }
    // A repeated key keeps the last value read for it.
    out.insert_or_assign(std::move(*key), std::move(val));
  }
  return true;
}

}  // namespace korvald::lintra
