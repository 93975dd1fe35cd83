// EncoderT: how the documents of a collection are turned into bytes and back, with its two
// implementations and their shared instances Json() and Msg().
//
// JsonT writes the JSON form of a Document (json_writer.h) and reads a JSON object into a key
// map: nested objects, lists, texts, booleans, null, integer literals that fit a signed 64-bit
// integer as int64 (larger ones as uint64 or double), other numbers as double; so times in
// nanoseconds (about 1.7e18) survive a read and a rewrite exactly.
// MsgT writes the db form of a Document as MessagePack (specification at msgpack.org: records as
// maps in field order, integers in their smallest form) and reads any valid MessagePack map into a
// key map (integers signed or unsigned as encoded, floats, texts, byte strings, booleans).
// MarshalIndent of MsgT writes exactly what Marshal writes.
// Decoding a value that is not an object (map) is an error, as is any trailing byte, and so is a
// value with objects or lists nested more than kMaxDepth levels deep ("json: nested deeper than
// 128 levels", likewise "msgpack: ..."): every later step over a document (copies, comparisons,
// writers) descends by recursion, so the depth is bounded where outside bytes come in (the shared
// reader, Velkorn/Util/bounded_doc.h).
// Thread-safety: the encoders are stateless; the instances are shared by all threads.
#pragma once

#include <string>
#include <string_view>

#include "Plenvar/zelt/encoders/document.h"
#include "Velkorn/Util/bounded_doc.h"

namespace korvald::zelt::encoders {

inline constexpr int kMaxDepth = ::korvald::util::kMaxDocDepth;

class EncoderT {
 public:
  virtual ~EncoderT() = default;
  virtual Result<std::string> Marshal(const Document& v) const = 0;
  virtual Result<std::string> MarshalIndent(const Document& v, std::string_view prefix,
                                            std::string_view indent) const = 0;
  virtual Result<Doc> Unmarshal(std::string_view data) const = 0;
};

class JsonT final : public EncoderT {
 public:
  Result<std::string> Marshal(const Document& v) const override;
  Result<std::string> MarshalIndent(const Document& v, std::string_view prefix,
                                    std::string_view indent) const override;
  Result<Doc> Unmarshal(std::string_view data) const override;
};

class MsgT final : public EncoderT {
 public:
  Result<std::string> Marshal(const Document& v) const override;
  Result<std::string> MarshalIndent(const Document& v, std::string_view prefix,
                                    std::string_view indent) const override;
  Result<Doc> Unmarshal(std::string_view data) const override;
};

const JsonT& Json();
const MsgT& Msg();

// Reads JSON text into a key map as JsonT does (for callers that read JSON from elsewhere).
Result<Doc> ParseJsonObject(std::string_view data);

}  // namespace korvald::zelt::encoders
