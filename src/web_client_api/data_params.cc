/*
 * Reads typed values out of a request's "p" and converts row times between the web client's units
 * and the engine's. Every getter goes through Find, so a "p" that is not an object, a missing key,
 * or a key holding the wrong JSON type all read as absent. EngineTime converts incoming web times.
 * WebRec and adjustTime convert engine rows back for the reply, both keyed on the same time mode.
 */
#include "web_client_api/data_params.h"

#include <charconv>

#include "web_client_api/json_int.h"

namespace korvald::web_client_api {

namespace {

constexpr int64_t kNsPerMs = 1000000;

const nlohmann::ordered_json* Find(const nlohmann::ordered_json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  // The pointer points into `p`, so it is valid only while `p` lives unchanged.
  return it == p.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> TextParam(const nlohmann::ordered_json& p, const char* key) {
  const nlohmann::ordered_json* v = Find(p, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool IsNumberParam(const nlohmann::ordered_json& p, const char* key) {
  const nlohmann::ordered_json* v = Find(p, key);
  return v != nullptr && v->is_number();
}

std::optional<bool> FlagParam(const nlohmann::ordered_json& p, const char* key) {
  const nlohmann::ordered_json* v = Find(p, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const nlohmann::ordered_json* ObjectParam(const nlohmann::ordered_json& p, const char* key) {
  const nlohmann::ordered_json* v = Find(p, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::optional<int64_t> ParseDecimal(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes no leading '+', so one is skipped here; a lone "+" is then empty and
  // refused.
  if (first != last && *first == '+') ++first;
  if (first == last) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  // An out-of-range text sets ec, and trailing characters such as "12a" or " 7" leave end short of
  // last; both give none.
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

std::optional<int64_t> EngineTime(int64_t viewTimeMod, int64_t t, int64_t ns) {
  if (viewTimeMod != 0) return t;
  return ScaledSum(t, kNsPerMs, ns);
}

RecWebT WebRec(const velkorn::RecT& rec, int64_t viewTimeMod) {
  RecWebT w;
  if (viewTimeMod == 0) {
    // Integer division truncates toward zero: 1234567890 gives Time 1234 and NsOfTime 567890,
    // while -1500000 gives Time -1 and NsOfTime -500000.
    w.Time = rec.Time / kNsPerMs;
    w.NsOfTime = static_cast<int32_t>(rec.Time % kNsPerMs);
  } else {
    w.Time = rec.Time;
  }
  w.Value = rec.Value;
  w.Q = QualityNumber(rec.Q);
  return w;
}

RecWitchWebCP adjustTime(const velkorn::RecWitchCP& res, int64_t viewTimeMod) {
  RecWitchWebCP out;
  // With no rows, out.Recs stays empty and only the pointers and the continuation flag are carried
  // over.
  if (res.Recs) {
    out.Recs.reserve(res.Recs->size());
    for (const velkorn::RecT& r : *res.Recs) out.Recs.push_back(WebRec(r, viewTimeMod));
  }
  out.StartCP = res.StartCP;
  out.EndCP = res.EndCP;
  out.HasContinuation = res.HasContinuation;
  return out;
}

}  // namespace korvald::web_client_api
