// Field declarations of stored records, and the conversions driven by them.
//
// C++ has no reflection, so every record type that the document store keeps (base records,
// accounts, tasks, schedules, tag groups, work-journal periods, replication settings) declares
// its fields once, in declaration order, with a static member function Fields(). Each entry
// names the field as the record's model names it, its `db` tag and the member; the kind of
// value follows from the member's type. From that one list come:
//   - Map (structs.h): the key map of a record, keyed by `db` key names (update field sets);
//   - RecordForm (structs.h): the record as the store writes it, fields in declaration order;
//     the JSON writer uses the JSON key names, MessagePack the `db` key names;
//   - Decode (structs.h): the generic decoder of a stored document into the record;
//   - KeyText (structs.h): the text of the record's key field, found by field name or by the
//     whole `db` tag, as insert needs it.
//
// Example:
//
//   struct LoopingT {
//     int64_t Type = 0;
//     std::string Lt;
//     static const structs::FieldList<LoopingT>& Fields() {
//       static const structs::FieldList<LoopingT> f(
//           structs::Field("Type", "type", &LoopingT::Type),
//           structs::Field("Lt", "lt", &LoopingT::Lt));
//       return f;
//     }
//   };
//   struct RangeT {
//     int64_t StartTime = 0;
//     int64_t StopTime = 0;
//     int8_t State = 0;
//     std::vector<LoopingT> History;  // hypothetical list of records
//     bool dirty = false;             // private: lower-case name
//     static const structs::FieldList<RangeT>& Fields() {
//       static const structs::FieldList<RangeT> f(
//           // db tag "start_time"; the JSON form leaves a zero out
//           structs::Field("StartTime", "start_time", &RangeT::StartTime, "start_time,omitempty"),
//           structs::Field("StopTime", "stop_time", &RangeT::StopTime, "stop_time,omitempty"),
//           structs::Field("State", "state", &RangeT::State),
//           structs::Field("History", "", &RangeT::History),   // no tag: keyed "History"
//           structs::Field("dirty", "-", &RangeT::dirty));     // never stored
//       return f;
//     }
//   };
//
// Rules:
//   - Tags: "key,option,..." (tag.h). The JSON tag defaults to the `db` tag. The `db` tag "-"
//     leaves the field out of Map, the MessagePack form, Decode and the key lookup; the JSON tag
//     "-" leaves it out of the JSON form.
//   - A field whose name does not begin with an upper-case letter is private: it is left out of
//     Map, RecordForm and Decode, but KeyText still finds it. Fields not declared at all take no
//     part in anything: declare exactly the stored fields (plus, if wanted, "-" entries for
//     documentation). A task declares exactly id, name, comment, lastStart, state, typ and
//     parameters; its command queues, pending-command mark, next start and behaviour are not
//     declared (or declared "-").
//   - Member types: bool; integers of any width and sign; float and double; std::string; enums
//     (as their underlying integer); another Record; std::vector of any of these;
//     std::map<std::string, V> of any of these; nlohmann::json (any value, kept as is).
//   - Written forms: an empty std::vector is written as null (an absent list), an empty map as
//     {}; maps with their keys in ascending byte order; records in declaration order.
//   - Decoding: a document key matches a field's key exactly, else ignoring ASCII case; keys
//     without a field are ignored; null leaves the field unchanged; any JSON number fills an
//     integer field (a fraction is cut toward zero; out of range is an error); texts are never
//     converted to numbers nor numbers to texts, such a value is an error.
//
// Thread-safety: a FieldList is immutable once built (build it as a function-local static);
// conversions only read the record given, so concurrent conversions of distinct or const
// records are safe.
#pragma once

#include <cctype>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Plenvar/structs/tag.h"
#include "Plenvar/util/go_format.h"
#include "cust_error/error.h"

namespace korvald::zelt::structs {

// A key map: objects keep their keys in ascending byte order.
using Doc = nlohmann::json;
// A record form: objects keep their keys in declaration order.
using OrderedDoc = nlohmann::ordered_json;

using Error = ::korvald::cust_error::Error;
using Status = ::korvald::cust_error::Status;
template <typename T>
using Result = ::korvald::cust_error::Result<T>;
using ::korvald::cust_error::Fail;

// Which key names a conversion uses.
enum class Form { kDb, kJson };

template <typename T>
class FieldList;

template <typename T>
concept Record = requires {
  { T::Fields() } -> std::same_as<const FieldList<T>&>;
};

template <Record T>
OrderedDoc RecordForm(const T& r, Form form);
template <Record T>
Doc Map(const T& r);
template <Record T>
Status Decode(const Doc& doc, T& r, Form form = Form::kDb);

namespace detail {

template <typename>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename>
inline constexpr bool kUnsupported = false;

template <typename M>
concept HasString = requires(const M& m) {
  { m.String() } -> std::convertible_to<std::string>;
};

// Decoder failures; defined in structs.cc.
Error Unconvertible(const std::string& key, std::string_view want, const Doc& got);
Error Overflow(const std::string& key, const Doc& got, std::string_view want);

template <typename I>
std::string IntName() {
  return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
}

template <Record T>
Status DecodeRecord(const Doc& doc, T& r, Form form, const std::string& path);

template <typename M>
OrderedDoc ToRecordValue(const M& v, Form f) {
  if constexpr (Record<M>) {
    return RecordForm(v, f);
  } else if constexpr (IsVector<M>::value) {
    if (v.empty()) return nullptr;
    OrderedDoc a = OrderedDoc::array();
    for (const auto& e : v) a.push_back(ToRecordValue<typename M::value_type>(e, f));
    return a;
  } else if constexpr (IsStringMap<M>::value) {
    OrderedDoc o = OrderedDoc::object();
    for (const auto& [k, e] : v) o[k] = ToRecordValue(e, f);
    return o;
  } else if constexpr (std::is_same_v<M, Doc>) {
    return OrderedDoc(v);
  } else if constexpr (std::is_same_v<M, OrderedDoc>) {
    return v;
  } else if constexpr (std::is_enum_v<M>) {
    return OrderedDoc(static_cast<std::underlying_type_t<M>>(v));
  } else if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
    return OrderedDoc(v);
  } else {
    static_assert(kUnsupported<M>, "field type not supported by structs::Field");
  }
}

template <typename M>
Doc ToMapValue(const M& v) {
  if constexpr (Record<M>) {
    return Map(v);
  } else if constexpr (IsVector<M>::value) {
    if (v.empty()) return nullptr;
    Doc a = Doc::array();
    for (const auto& e : v) a.push_back(ToMapValue<typename M::value_type>(e));
    return a;
  } else if constexpr (IsStringMap<M>::value) {
    Doc o = Doc::object();
    for (const auto& [k, e] : v) o[k] = ToMapValue(e);
    return o;
  } else {
    return Doc(ToRecordValue(v, Form::kDb));
  }
}

template <typename M>
bool IsZero(const M& v);

template <Record T>
bool RecordIsZero(const T& r);

template <typename M>
bool IsZero(const M& v) {
  if constexpr (Record<M>) {
    return RecordIsZero(v);
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, Doc> || std::is_same_v<M, OrderedDoc>) {
    return v.is_null();
  } else {
    return v == M{};
  }
}

template <typename M>
std::optional<std::string> KeyTextOf(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<M, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<M>) {
    return std::to_string(static_cast<std::underlying_type_t<M>>(v));
  } else if constexpr (std::is_integral_v<M>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    return util::FormatFloat(static_cast<double>(v), 'g');
  } else {
    return std::nullopt;
  }
}

template <typename I>
Status DecodeInt(const Doc& v, I& out, const std::string& key) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (!std::in_range<I>(x)) return Fail(Overflow(key, v, IntName<I>()));
    out = static_cast<I>(x);
  } else if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (!std::in_range<I>(x)) return Fail(Overflow(key, v, IntName<I>()));
    out = static_cast<I>(x);
  } else if (v.is_number_float()) {
    long double t = std::trunc(static_cast<long double>(v.get<double>()));
    if (!std::isfinite(t) || t < static_cast<long double>(std::numeric_limits<I>::min()) ||
        t > static_cast<long double>(std::numeric_limits<I>::max())) {
      return Fail(Overflow(key, v, IntName<I>()));
    }
    out = static_cast<I>(t);
  } else {
    return Fail(Unconvertible(key, IntName<I>(), v));
  }
  return {};
}

template <typename M>
Status DecodeValue(const Doc& v, M& out, Form f, const std::string& key) {
  if (v.is_null()) return {};
  if constexpr (Record<M>) {
    if (!v.is_object()) return Fail(Unconvertible(key, "map", v));
    return DecodeRecord(v, out, f, key);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return Fail(Unconvertible(key, "bool", v));
    out = v.get<bool>();
  } else if constexpr (std::is_enum_v<M>) {
    std::underlying_type_t<M> u{};
    if (auto s = DecodeInt(v, u, key); !s) return s;
    out = static_cast<M>(u);
  } else if constexpr (std::is_integral_v<M>) {
    return DecodeInt(v, out, key);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!v.is_number()) return Fail(Unconvertible(key, "float64", v));
    out = static_cast<M>(v.get<double>());
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return Fail(Unconvertible(key, "string", v));
    out = v.get_ref<const std::string&>();
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return Fail(Unconvertible(key, "slice", v));
    M tmp;
    tmp.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename M::value_type e{};
      if (auto s = DecodeValue(v[i], e, f, key + "[" + std::to_string(i) + "]"); !s) return s;
      tmp.push_back(std::move(e));
    }
    out = std::move(tmp);
  } else if constexpr (IsStringMap<M>::value) {
    if (!v.is_object()) return Fail(Unconvertible(key, "map", v));
    M tmp;
    for (const auto& [k, e] : v.items()) {
      typename M::mapped_type m{};
      if (auto s = DecodeValue(e, m, f, key + "[" + k + "]"); !s) return s;
      tmp.emplace(k, std::move(m));
    }
    out = std::move(tmp);
  } else if constexpr (std::is_same_v<M, Doc>) {
    out = v;
  } else if constexpr (std::is_same_v<M, OrderedDoc>) {
    out = OrderedDoc(v);
  } else {
    static_assert(kUnsupported<M>, "field type not supported by structs::Field");
  }
  return {};
}

}  // namespace detail

// One declared field of record type T. Made by Field(); held by FieldList.
template <typename T>
class FieldBase {
 public:
  FieldBase(std::string_view name, std::string_view db_tag, std::string_view json_tag)
      : name_(name), db_(ParseTag(db_tag, name)), json_(ParseTag(json_tag, name)) {}
  virtual ~FieldBase() = default;

  const std::string& name() const { return name_; }
  const TagOptions& db() const { return db_; }
  const TagOptions& json() const { return json_; }
  const TagOptions& tag(Form f) const { return f == Form::kDb ? db_ : json_; }
  // Private fields (name not beginning with an upper-case letter) are never converted.
  bool is_private() const {
    return name_.empty() || !std::isupper(static_cast<unsigned char>(name_[0]));
  }

  // The value in record form (nested records in declaration order).
  virtual OrderedDoc RecordValue(const T& r, Form f) const = 0;
  // The value as Map converts it (nested records as key maps).
  virtual Doc MapValue(const T& r) const = 0;
  // True when the value is a record or a map, which "flatten" copies into its parent.
  virtual bool IsSubRecord() const = 0;
  virtual bool IsZero(const T& r) const = 0;
  // The value's own text form (a String() method), for the "string" option.
  virtual std::optional<std::string> StringForm(const T& r) const = 0;
  // The text form of a key value: texts as they are, integers in decimal, booleans, numbers in
  // their shortest form; nullopt for other kinds.
  virtual std::optional<std::string> KeyText(const T& r) const = 0;
  virtual Status Decode(const Doc& v, T& r, Form f, const std::string& key) const = 0;

 private:
  std::string name_;
  TagOptions db_;
  TagOptions json_;
};

template <typename T, typename M>
class MemberField final : public FieldBase<T> {
 public:
  MemberField(std::string_view name, std::string_view db_tag, std::string_view json_tag,
              M T::*member)
      : FieldBase<T>(name, db_tag, json_tag), member_(member) {}

  OrderedDoc RecordValue(const T& r, Form f) const override {
    return detail::ToRecordValue(r.*member_, f);
  }
  Doc MapValue(const T& r) const override { return detail::ToMapValue(r.*member_); }
  bool IsSubRecord() const override { return Record<M> || detail::IsStringMap<M>::value; }
  bool IsZero(const T& r) const override { return detail::IsZero(r.*member_); }
  std::optional<std::string> StringForm(const T& r) const override {
    if constexpr (detail::HasString<M>) {
      return std::string((r.*member_).String());
    } else {
      return std::nullopt;
    }
  }
  std::optional<std::string> KeyText(const T& r) const override {
    return detail::KeyTextOf(r.*member_);
  }
  Status Decode(const Doc& v, T& r, Form f, const std::string& key) const override {
    return detail::DecodeValue(v, r.*member_, f, key);
  }

 private:
  M T::*member_;
};

// Declares one field: `name` as the record's model names it, its `db` tag, the member, and
// optionally a JSON tag that differs from the `db` tag.
template <typename T, typename M>
std::unique_ptr<FieldBase<T>> Field(std::string_view name, std::string_view db_tag, M T::*member) {
  return std::make_unique<MemberField<T, M>>(name, db_tag, db_tag, member);
}
template <typename T, typename M>
std::unique_ptr<FieldBase<T>> Field(std::string_view name, std::string_view db_tag, M T::*member,
                                    std::string_view json_tag) {
  return std::make_unique<MemberField<T, M>>(name, db_tag, json_tag, member);
}

// The declared fields of T, in declaration order.
template <typename T>
class FieldList {
 public:
  template <typename... P>
  explicit FieldList(P... fields) {
    fields_.reserve(sizeof...(P));
    (fields_.push_back(std::move(fields)), ...);
  }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::unique_ptr<FieldBase<T>>> fields_;
};

namespace detail {

template <Record T>
bool RecordIsZero(const T& r) {
  for (const auto& f : T::Fields()) {
    if (f->is_private() || f->db().skip) continue;
    if (!f->IsZero(r)) return false;
  }
  return true;
}

template <Record T>
Status DecodeRecord(const Doc& doc, T& r, Form form, const std::string& path) {
  for (const auto& f : T::Fields()) {
    const TagOptions& tag = f->tag(form);
    if (f->is_private() || tag.skip) continue;
    auto it = doc.find(tag.key);
    if (it == doc.end()) {
      for (auto j = doc.begin(); j != doc.end(); ++j) {
        if (EqualFold(j.key(), tag.key)) {
          it = j;
          break;
        }
      }
    }
    if (it == doc.end()) continue;
    std::string key = path.empty() ? tag.key : path + "." + tag.key;
    if (auto s = f->Decode(*it, r, form, key); !s) return s;
  }
  return {};
}

}  // namespace detail
}  // namespace korvald::zelt::structs
