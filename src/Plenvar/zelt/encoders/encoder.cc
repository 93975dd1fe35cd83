#include "Plenvar/zelt/encoders/encoder.h"

#include <limits>

#include "Plenvar/zelt/encoders/json_writer.h"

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

std::string Trim(const char* what) {
  std::string s = what;
  // nlohmann prefixes "[json.exception.parse_error.101] "; the reason is what matters.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find("] ");
    if (end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

// The reader's own tree builder, refusing objects and lists nested deeper than kMaxDepth: the
// MessagePack reader descends by recursion, and so do the copies, comparisons and writers of a
// decoded value, so an unbounded depth in a file would overflow the stack.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Doc> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Doc>;
  explicit DepthLimitedBuilder(Doc& root) : Base(root, /*allow_exceptions=*/true) {}

  bool start_object(size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(size_t n) { return Enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }
  int depth_ = 0;
  bool too_deep_ = false;
};

// Reads `data` in `format` into `out`; false when it is nested too deeply. Other damage throws
// the reader's exception.
bool ReadLimited(std::string_view data, Doc::input_format_t format, Doc& out) {
  DepthLimitedBuilder b(out);
  Doc::sax_parse(data.begin(), data.end(), &b, format, /*strict=*/true);
  return !b.too_deep();
}

Error TooDeep(std::string_view codec) {
  return Error::Corruption(std::string(codec) + ": nested deeper than " +
                           std::to_string(kMaxDepth) + " levels");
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
  Doc v;
  try {
    if (!ReadLimited(data, Doc::input_format_t::json, v)) return Fail(TooDeep("json"));
  } catch (const Doc::exception& e) {
    return Fail(Error::Corruption("json: " + Trim(e.what())));
  }
  NormaliseIntegers(v);
  return RequireObject(std::move(v), "json");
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
  Doc v;
  try {
    if (!ReadLimited(data, Doc::input_format_t::msgpack, v)) return Fail(TooDeep("msgpack"));
  } catch (const Doc::exception& e) {
    return Fail(Error::Corruption("msgpack: " + Trim(e.what())));
  }
  return RequireObject(std::move(v), "msgpack");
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
