/*
 * Turns one JSON input into a typed value for a series' type code. From sorts a json or
 * ordered_json value into a JsonIn, whose text is a view into the JSON, so the JSON must outlive
 * it. InterfaceToType then switches on the code and, inside that, on the input kind. The integer
 * codes share ToInteger, and the text and any-typed codes go through PassThrough, which copies the
 * text into an owned string.
 */
#include "tamv-convert/interface_to_type.h"

#include <string>

#include "tamv-convert/float_trunc.h"
#include "tamv-convert/parse.h"
#include "tamv-convert/type_codes.h"

namespace korvald::tamv_types {
namespace {

using cust_error::Error;
using cust_error::Fail;
using cust_error::Result;

template <typename J>
JsonIn From(const J& j) {
  JsonIn in;
  if (j.is_string()) {
    in.kind = JsonIn::Kind::kText;
    // get_ref returns the stored string itself; JsonIn.text views it without copying.
    in.text = j.template get_ref<const typename J::string_t&>();
  } else if (j.is_number()) {
    in.kind = JsonIn::Kind::kNumber;  // every JSON number is taken as a 64-bit float
    // Integers beyond 2^53 lose precision here; for example, 9007199254740993 becomes
    // 9007199254740992.
    in.number = j.template get<double>();
  } else if (j.is_boolean()) {
    in.kind = JsonIn::Kind::kBool;
    in.boolean = j.template get<bool>();
  } else if (j.is_null() || j.is_discarded()) {
    in.kind = JsonIn::Kind::kMissing;
  } else {
    // Arrays, objects and binary values land here and are refused by every code but the
    // pass-through ones.
    in.kind = JsonIn::Kind::kOther;
  }
  return in;
}

// The integer kinds of codes 1 to 7, 21 and 23: text parsed to 64 bits, numbers truncated,
// both narrowed to T.
template <typename T>
Result<Value> ToInteger(const JsonIn& v, const Error& wrong_kind) {
  switch (v.kind) {
    case JsonIn::Kind::kText: {
      auto n = ParseInt64(v.text);
      if (!n) return Fail(n.error());
      // The text is parsed at full 64 bits and then narrowed modulo the kind's width; for example,
      // "300" gives 44 as int8_t.
      return Value(static_cast<T>(*n));
    }
    case JsonIn::Kind::kNumber:
      // For example, 3.9 gives 3 and -3.9 gives -3. NaN gives INT64_MIN, whose low 32 bits are
      // zero, so the narrower kinds get 0.
      return Value(static_cast<T>(TruncToInt64(v.number)));
    case JsonIn::Kind::kBool:
      return Value(static_cast<T>(v.boolean ? 1 : 0));
    default:
      return Fail(wrong_kind);
  }
}

Value PassThrough(const JsonIn& v) {
  switch (v.kind) {
    case JsonIn::Kind::kText:
      return Value(std::string(v.text));
    case JsonIn::Kind::kNumber:
      return Value(v.number);
    case JsonIn::Kind::kBool:
      return Value(v.boolean);
    default:
      return Value();  // no kind the conversion knows: ValToBinary refuses it
  }
}

}  // namespace

JsonIn JsonIn::Of(const nlohmann::json& j) { return From(j); }
JsonIn JsonIn::Of(const nlohmann::ordered_json& j) { return From(j); }

Result<Value> InterfaceToType(int64_t code, const JsonIn& v) {
  // Built once per call; LINT passes its own "incorrect value" error instead.
  const Error wrong_kind = Error::Plain("incorrect value type");
  switch (code) {
    case BOOL:
      switch (v.kind) {
        case JsonIn::Kind::kText: {
          // The BOOL code yields a double rather than a bool, parsed at float precision and then
          // widened.
          auto f = ParseFloat32(v.text);
          if (!f) return Fail(f.error());
          // "-0" would store the pattern 8000000000000000, which reads back as true.
          return Value(*f == 0 ? 0.0 : static_cast<double>(*f));
        }
        case JsonIn::Kind::kNumber:
          return Value(v.number != 0);  // a NaN is not 0
        case JsonIn::Kind::kBool:
          return Value(v.boolean ? 1.0 : 0.0);
        default:
          return Fail(wrong_kind);
      }
    case SINT:
      return ToInteger<int8_t>(v, wrong_kind);
    case INT:
      return ToInteger<int16_t>(v, wrong_kind);
    case DINT:
      return ToInteger<int32_t>(v, wrong_kind);
    case LINT:
      return ToInteger<int64_t>(v, Error::Plain("incorrect value"));
    case USINT:
    case CHAR:
    case BYTE:
      return ToInteger<uint8_t>(v, wrong_kind);
    case UINT:
      return ToInteger<uint16_t>(v, wrong_kind);
    case UDINT:
      return ToInteger<uint32_t>(v, wrong_kind);
    case ULINT:
      switch (v.kind) {
        case JsonIn::Kind::kText: {
          auto n = ParseInt64(v.text);
          if (!n) return Fail(n.error());
          // For example, "-1" gives 18446744073709551615; text above the int64 maximum fails with
          // the parser's range error.
          return Value(static_cast<uint64_t>(*n));
        }
        case JsonIn::Kind::kNumber:
          // For example, 1e19 goes through the unsigned branch of TruncToUInt64 and gives
          // 10000000000000000000.
          return Value(TruncToUInt64(v.number));
        case JsonIn::Kind::kBool:
          return Value(uint64_t{v.boolean ? 1u : 0u});
        default:
          return Fail(wrong_kind);
      }
    case REAL:
      switch (v.kind) {
        case JsonIn::Kind::kText: {
          auto f = ParseFloat32(v.text);
          if (!f) return Fail(f.error());
          return Value(*f);
        }
        case JsonIn::Kind::kNumber:
          return Value(static_cast<float>(v.number));
        case JsonIn::Kind::kBool:
          return Value(v.boolean ? 1.0f : 0.0f);
        default:
          return Fail(wrong_kind);
      }
    case LREAL:
      switch (v.kind) {
        case JsonIn::Kind::kText: {
          auto f = ParseFloat64(v.text);
          if (!f) return Fail(f.error());
          return Value(*f);
        }
        case JsonIn::Kind::kNumber:
          return Value(v.number);
        case JsonIn::Kind::kBool:
          return Value(v.boolean ? 1.0 : 0.0);
        default:
          return Fail(wrong_kind);
      }
    case STRING:
    case WSTRING:
    case SANY:
    case BANY:
      // SANY and BANY are not typed further; the value keeps its JSON kind.
      return PassThrough(v);
    default:
      return Fail(wrong_kind);
  }
}

}  // namespace korvald::tamv_types
