/*
 * Turns read rows into JSON text and keeps a shared pool of row lists for reuse. RecT::ToJSON
 * writes a text value through the JSON library and builds any other value by hand from ValueText.
 * RecWitchCP::ToJSON first checks that each non-text value is finite, then writes the row and
 * strips the blank the hand-built form leaves after "Q":. NewRecs and PutRecs share the pool under
 * one mutex, so a list given back by one read can be taken by the next.
 */
#include "Velkorn/rec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Velkorn/Util/big_endian.h"
#include "Velkorn/Util/json_markup.h"

namespace korvald::velkorn {

using cust_error::Error;

namespace {

// Guards every access to the vector that Pool returns.
std::mutex pool_mu;
std::vector<std::vector<RecT>>& Pool() {
  static auto* pool = new std::vector<std::vector<RecT>>();
  return *pool;
}

// Writes each element as an unsigned decimal, so the bytes {1,255} give "[1,255]".
template <typename It>
std::string ByteList(It b, It e) {
  std::string out = "[";
  for (It i = b; i != e; ++i) {
    if (i != b) out += ",";
    out += std::to_string(static_cast<unsigned>(*i));
  }
  return out + "]";
}

// The value text of a non-text value; nullopt when it is not valid JSON.
std::string ValueText(const ValueT& v, bool& json_ok) {
  // Only a float or double that is NaN or infinite turns json_ok false; every other alternative
  // leaves it true.
  json_ok = true;
  struct V {
    bool& ok;
    std::string operator()(std::monostate) { return "null"; }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(uint64_t u) { return std::to_string(u); }
    std::string operator()(float f) {
      ok = std::isfinite(f);
      return FormatFloat(f, true);
    }
    std::string operator()(double d) {
      ok = std::isfinite(d);
      return FormatFloat(d, false);
    }
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(const Bytes& b) { return ByteList(b.begin(), b.end()); }
    std::string operator()(const Raw8& r) { return ByteList(r.begin(), r.end()); }
  };
  return std::visit(V{json_ok}, v);
}

}  // namespace

std::string FormatFloat(double v, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // With no precision given, to_chars writes the shortest text that reads back to the value at the
  // chosen width, so the float and double forms of one number can differ.
  std::to_chars_result r =
      is32 ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(v),
                           std::chars_format::scientific)
           : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // For example, 1234567 gives "1.234567e+06" with exponent 6 and is kept, while 0.001 gives
  // "1e-03" with exponent -3 and is rewritten as "0.001". Zero always takes the fixed form.
  if (v != 0 && (exp < -4 || exp >= 6)) return s;  // to_chars writes at least two exponent digits
  char fix[512];
  r = is32 ? std::to_chars(fix, fix + sizeof fix, static_cast<float>(v), std::chars_format::fixed)
           : std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  return std::string(fix, r.ptr);
}

cust_error::Result<std::string> RecT::ToJSON() const {
  // Reads the four quality bytes as one big-endian number.
  const uint32_t q = util::GetU32(Q.data());
  if (const auto* text = std::get_if<std::string>(&Value)) {
    nlohmann::ordered_json j;
    j["Time"] = Time;
    j["Value"] = *text;
    j["Q"] = q;
    // Dumps compactly, and the replace handler swaps invalid UTF-8 in the text instead of
    // throwing.
    return util::EscapeJsonMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  bool ok;
  std::string value = ValueText(Value, ok);
  return "{\"Time\":" + std::to_string(Time) + ",\"Value\":" + value +
         ",\"Q\": " + std::to_string(q) + "}";
}

cust_error::Result<std::string> RecWitchCP::ToJSON() const {
  std::string out = "{\"Recs\":";
  if (!Recs) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < Recs->size(); ++i) {
      const RecT& r = (*Recs)[i];
      if (i) out += ",";
      if (!std::holds_alternative<std::string>(r.Value)) {
        bool ok;
        (void)ValueText(r.Value, ok);
        if (!ok) return cust_error::Fail(Error::InvalidArgument("json: unsupported value"));
      }
      auto row = r.ToJSON();
      if (!row) return row;
      if (!std::holds_alternative<std::string>(r.Value)) {
        // The only blank outside strings in a hand-built row is the one after "Q":.
        auto at = row->rfind("\"Q\": ");
        // The match starts at the quote, so index at+4 is the blank, and {"Q": 192} becomes
        // {"Q":192}.
        if (at != std::string::npos) row->erase(at + 4, 1);
      }
      out += *row;
    }
    out += "]";
  }
  // The pointer texts go through the JSON library so they come out quoted and escaped.
  nlohmann::json s = StartCP, e = EndCP;
  out += ",\"StartCP\":" + util::EscapeJsonMarkup(s.dump()) +
         ",\"EndCP\":" + util::EscapeJsonMarkup(e.dump()) +
         ",\"HasContinuation\":" + (HasContinuation ? "true" : "false") + "}";
  return out;
}

std::vector<RecT> NewRecs(size_t size) {
  {
    std::lock_guard lk(pool_mu);
    auto& pool = Pool();
    // A pooled list is returned whatever its capacity, so size only matters when the pool is
    // empty.
    if (!pool.empty()) {
      std::vector<RecT> v = std::move(pool.back());
      pool.pop_back();
      return v;
    }
  }
  std::vector<RecT> v;
  v.reserve(size);
  return v;
}

void PutRecs(std::vector<RecT>&& recs) {
  // Clearing keeps the capacity, so a later NewRecs reuses the storage without allocating.
  recs.clear();
  std::lock_guard lk(pool_mu);
  Pool().push_back(std::move(recs));
}

}  // namespace korvald::velkorn
