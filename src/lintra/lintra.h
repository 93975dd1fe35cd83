// LintraT: the field-stream codec, writer and reader of the server's one binary record format.
//
// Encoding (all numbers big-endian, fields without names or tags, in an order both sides agree on):
//   packet   = type (1 byte) | payload length (4 bytes, unsigned) | fields
//              a negative type drops the type byte; an empty packet (size hint 0) is the type byte
//   integer  = 8 bytes two's complement (4 for AddInt32/GetInt32, 2 for GetInt16)
//   float    = the 8-byte IEEE 754 64-bit pattern;  bool = 1 byte (0 false, non-zero true)
//   text     = 4-byte signed length, then the bytes unchanged;  raw bytes = the bytes, no length
//   map      = see map_value.h
// TCP requests and replies use the typed form; the engine's file records the form without type.
//
// A reader wraps bytes it does not own (they must outlive it) and never reads past their end: a
// read that finds fewer bytes than it needs fails and returns nullopt. The position then stays
// where it was, except for the cases noted at GetString and GetMap. Every length taken from the
// bytes is checked against the bytes left before anything is allocated.
//
// A writer (NewFlow) owns a buffer from the buffer pool and gives it back on Free or destruction.
// REQUIRES: a writer is not read from and a reader is not written to; such calls do nothing.
//
// Thread-safety: one object is used by one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lintra/map_value.h"

namespace korvald::lintra {

class LintraT {
 public:
  // Bytes before the first field of a typed packet: the type byte and the payload length.
  static constexpr int64_t kHeaderSize = 5;
  // The size hint of replies of unknown size (NewFlow with a negative size).
  static constexpr int64_t kDefaultHint = 1000;
  // Maps nest at most this deep (the outermost map counts as 1); deeper fails the map, so that no
  // packet can exhaust the stack of its reader.
  static constexpr int kMaxMapDepth = 32;

  // A reader over `bytes`, starting at `offset`.
  explicit LintraT(std::span<const uint8_t> bytes, int64_t offset = 0);
  // A reader never owns its bytes: a temporary buffer would be gone before the first read.
  LintraT(std::vector<uint8_t>&& bytes, int64_t offset = 0) = delete;

  // A writer for a packet of type `pacType`; `size` is the expected payload size (negative: not
  // known, 1000 is used; 0: the packet is only its type byte, whatever is added).
  static LintraT NewFlow(int8_t pacType, int64_t size);

  LintraT(LintraT&& o) noexcept;
  LintraT& operator=(LintraT&& o) noexcept;
  LintraT(const LintraT&) = delete;
  LintraT& operator=(const LintraT&) = delete;
  ~LintraT() { Free(); }

  // Writers: append one field and advance.
  void AddInt(int64_t v) { AddInt64(v); }
  void AddInt64(int64_t v);
  void AddInt32(int32_t v);
  void AddFloat(double v);
  void AddString(std::string_view s);
  void AddBool(bool v);
  void AddByte(uint8_t v);
  void AddBytes(std::span<const uint8_t> b);
  void AddMap(const MapT& m);

  // Finishes the packet and returns it. The bytes live in the writer and stay valid until the
  // next Add, Free or the writer's end.
  std::span<const uint8_t> GetPack();
  // Gives the buffer back to the pool; the packet must not be used afterwards.
  void Free();

  // Readers.
  std::optional<int64_t> GetInt() { return GetInt64(); }
  std::optional<int64_t> GetInt64();
  std::optional<int32_t> GetInt32();
  std::optional<int16_t> GetInt16();
  std::optional<double> GetFloat();
  // Four length bytes must remain, else the position stays. A negative length, or one that runs
  // past the end, fails with the position after the length bytes. A length of 1 whose byte is 0
  // is the empty text.
  std::optional<std::string> GetString();
  // GetString without the copy; the view lives as long as the bytes under the reader.
  std::optional<std::string_view> GetStringView();
  std::optional<bool> GetBool();
  std::optional<uint8_t> GetByte();
  // Exactly `count` bytes (a negative count fails).
  std::optional<std::vector<uint8_t>> GetBytes(int64_t count);
  std::optional<std::span<const uint8_t>> GetBytesView(int64_t count);
  // A failed read inside the map fails the whole map with the position where that read stopped.
  // A count of 0 or below gives an empty map.
  std::optional<MapT> GetMap();

  // Position of the next field (writer: in the packet buffer, 5 after NewFlow).
  int64_t Offset() const { return static_cast<int64_t>(offset_); }
  // Bytes a reader has not read yet.
  int64_t Remaining() const { return static_cast<int64_t>(in_.size() - offset_); }
  // Length of a writer's buffer (`l`).
  int64_t BufLen() const { return static_cast<int64_t>(buf_.size()); }
  bool IsWriter() const { return writer_; }

 private:
  LintraT() = default;

  // Makes room for k more bytes at the position and returns where they go, or nullptr when
  // nothing is to be written (a reader or an empty packet).
  uint8_t* Reserve(size_t k);
  // The next n unread bytes, or nullptr when fewer remain; does not move.
  const uint8_t* Peek(size_t n) const {
    return in_.size() - offset_ >= n ? &in_[offset_] : nullptr;
  }
  void AddMapBody(const MapT& m);
  bool GetMapBody(MapT& out, int depth);

  bool writer_ = false;
  bool empty_ = false;  // writer: the packet is only its type byte
  int8_t pacType_ = 0;
  uint8_t typeByte_ = 0;         // GetPack of an empty packet points here
  int64_t stepSize_ = 0;         // writer: growth step
  std::vector<uint8_t> buf_;     // writer: pooled packet buffer; its size is `l`
  std::span<const uint8_t> in_;  // reader: the bytes read
  size_t offset_ = 0;
};

}  // namespace korvald::lintra
