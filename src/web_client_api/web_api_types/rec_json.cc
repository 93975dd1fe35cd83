/*
 * Converts engine rows and range results into the JSON values that replies carry. ValueJson maps
 * each alternative of the value variant to a JSON type, using the local Base64 for byte strings.
 * The two ToJson overloads assemble rows and range results from ValueJson. QualityNumber reads the
 * quality bytes as one number, and RangeBody takes the engine's own JSON text of a range result.
 */
#include "web_client_api/web_api_types/rec_json.h"

#include <type_traits>
#include <variant>

#include "Velkorn/Util/big_endian.h"

namespace korvald::web_client_api {

namespace {

// Standard base64 with '=' padding. For example, the two bytes 0x4D 0x61 give v = 0x4D6100, whose
// six-bit groups 19, 22 and 4 write "TWE", followed by one '='.
std::string Base64(const velkorn::Bytes& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters are reserved per started group of three bytes, so 4 bytes reserve (4+2)/3*4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// For example, the bytes {0, 0, 1, 2} read big-endian give 258.
uint32_t QualityNumber(const std::array<uint8_t, 4>& q) { return util::GetU32(q.data()); }

nlohmann::ordered_json ValueJson(const velkorn::ValueT& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, velkorn::Bytes>) {
          return Base64(v);
        } else if constexpr (std::is_same_v<V, velkorn::Raw8>) {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          // Each byte becomes a number from 0 to 255, not text.
          for (uint8_t b : v) list.push_back(b);
          return list;
        } else if constexpr (std::is_same_v<V, float>) {
          // The value is widened to double so that nlohmann stores a float; a NaN stays a float
          // and is refused later by Write.
          return static_cast<double>(v);
        } else {
          return v;
        }
      },
      value);
}

nlohmann::ordered_json ToJson(const RecWebT& rec) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Time"] = rec.Time;
  j["NsOfTime"] = rec.NsOfTime;
  j["Value"] = ValueJson(rec.Value);
  j["Q"] = rec.Q;
  return j;
}

nlohmann::ordered_json ToJson(const RecWitchWebCP& result) {
  nlohmann::ordered_json recs = nlohmann::ordered_json::array();
  for (const RecWebT& r : result.Recs) recs.push_back(ToJson(r));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Recs"] = std::move(recs);
  j["StartCP"] = result.StartCP;
  j["EndCP"] = result.EndCP;
  j["HasContinuation"] = result.HasContinuation;
  return j;
}

std::string RangeBody(const velkorn::RecWitchCP& result) {
  auto text = result.ToJSON();
  // A failed ToJSON gives an empty body, and its error is dropped.
  return text ? std::move(*text) : std::string();
}

}  // namespace korvald::web_client_api
