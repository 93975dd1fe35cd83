#include "Plenvar/zelt/encoders/encoder.h"

#include <limits>

#include "Plenvar/zelt/encoders/json_writer.h"
#include "Velkorn/Util/bounded_doc.h"

namespace korvald::zelt::encoders {
namespace {

using ::korvald::cust_error::Error;
using ::korvald::cust_error::Fail;

// Integer literals come from the parser as unsigned when not negative; those that fit a signed
// 64-bit integer become signed, so every stored integer reads back as the same kind.
void NormaliseIntegers(Doc& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v = static_cast<int64_t>(u);
    }
  } else if (v.is_structured()) {
    for (auto& e : v) NormaliseIntegers(e);
  }
}

// Reads `data` in `format` with the shared bounds (Velkorn/Util/bounded_doc.h): every later step
// over a document (copies, comparisons, the writers, the normalisation above) descends by
// recursion.
Result<Doc> Read(std::string_view data, ::korvald::util::DocFormat format, std::string_view codec) {
  auto v = ::korvald::util::ParseBounded<Doc>(data, format);
  if (!v) return Fail(Error::Corruption(std::string(codec) + ": " + v.error().reason));
  return std::move(*v);
}

Result<Doc> RequireObject(Doc v, std::string_view codec) {
  if (!v.is_object()) {
    return Fail(Error::Corruption(std::string(codec) + ": cannot decode " + v.type_name() +
                                  " into a key map"));
  }
  return v;
}

}  // namespace

Result<Doc> ParseJsonObject(std::string_view data) {
  auto v = Read(data, ::korvald::util::DocFormat::kJson, "json");
  if (!v) return v;
  NormaliseIntegers(*v);
  return RequireObject(std::move(*v), "json");
}

Result<std::string> JsonT::Marshal(const Document& v) const { return WriteJson(v.JsonForm()); }

Result<std::string> JsonT::MarshalIndent(const Document& v, std::string_view prefix,
                                         std::string_view indent) const {
  return WriteJsonIndent(v.JsonForm(), prefix, indent);
}

Result<Doc> JsonT::Unmarshal(std::string_view data) const { return ParseJsonObject(data); }

Result<std::string> MsgT::Marshal(const Document& v) const {
  std::string out;
  OrderedDoc::to_msgpack(v.DbForm(), nlohmann::detail::output_adapter<char>(out));
  return out;
}

Result<std::string> MsgT::MarshalIndent(const Document& v, std::string_view,
                                        std::string_view) const {
  return Marshal(v);
}

Result<Doc> MsgT::Unmarshal(std::string_view data) const {
  auto v = Read(data, ::korvald::util::DocFormat::kMsgpack, "msgpack");
  if (!v) return v;
  return RequireObject(std::move(*v), "msgpack");
}

const JsonT& Json() {
  static const JsonT instance;
  return instance;
}

const MsgT& Msg() {
  static const MsgT instance;
  return instance;
}

}  // namespace korvald::zelt::encoders
