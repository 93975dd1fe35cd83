// Feeds the same bytes to every reader of JSON or MessagePack documents from outside the process:
// the websocket frame decode, the configuration file, the catalogue store's two encoders, a
// series record, a legacy "bases.json", the condition language's list literals, and the shared
// reader itself in both formats and both tree kinds. Checks that each either refuses with an
// error or gives a tree no deeper than the bound, which a copy, a comparison and a write of the
// tree then survive; and that the shared reader accepts exactly what the library's own reader
// accepts within the bound, building the same tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Plenvar/zelt/conditions/parser.h"
#include "Plenvar/zelt/encoders/encoder.h"
#include "Velkorn/Config/cfg_json.h"
#include "Velkorn/Util/bounded_doc.h"
#include "Velkorn/bases.h"
#include "Velkorn/series.h"
#include "web_client_api/web_api_types/packet_codec.h"

namespace {

namespace util = korvald::util;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The deepest nesting of a tree, walked without recursion.
template <typename J>
int Depth(const J& root) {
  int deepest = 0;
  std::vector<std::pair<const J*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& e : *v) todo.push_back({&e, d + 1});
  }
  return deepest;
}

template <typename J>
void Bounded(const J& v) {
  Check(Depth(v) <= util::kMaxDocDepth);
  J copy = v;
  Check(copy == v);
  (void)copy.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <typename J>
void Shared(std::string_view in) {
  for (auto format : {util::DocFormat::kJson, util::DocFormat::kMsgpack}) {
    auto got = util::ParseBounded<J>(in, format);
    if (got) Bounded(*got);
    // Within the bound the library's reader (iterative for JSON) must agree. Its ordered objects
    // look each key up linearly, so large inputs are compared as plain trees only.
    constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;
    if (format == util::DocFormat::kJson && (!kOrdered || in.size() <= 4096)) {
      J lib = J::parse(in, nullptr, /*allow_exceptions=*/false);
      if (lib.is_discarded()) {
        Check(!got);
      } else if (Depth(lib) <= util::kMaxDocDepth) {
        Check(got && *got == lib);
      } else {
        Check(!got && got.error().why == util::DocFailT::Why::kTooDeep);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Shared<nlohmann::json>(in);
  Shared<nlohmann::ordered_json>(in);

  if (auto p = korvald::web_client_api::DecodeInPacket(in)) Bounded(p->Param);
  (void)korvald::config::DecodeConfig(in);
  for (const korvald::zelt::encoders::EncoderT* codec :
       {static_cast<const korvald::zelt::encoders::EncoderT*>(&korvald::zelt::encoders::Json()),
        static_cast<const korvald::zelt::encoders::EncoderT*>(&korvald::zelt::encoders::Msg())}) {
    if (auto doc = codec->Unmarshal(in)) Bounded(*doc);
  }
  korvald::velkorn::SeriesT series;
  (void)series.UnmarshalJSON(std::string(in));
  (void)korvald::velkorn::DecodeLegacyBases(in, "bases.json");
  (void)korvald::zelt::conditions::ParseCondition("Ca IN [" + std::string(in) + "]");
  return 0;
}
