// Feeds arbitrary texts to the strict configuration file reader. Checks that a refused text gives
// an error, and that an accepted one gives a record whose written form reads back to the same
// record and is written again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Velkorn/Config/cfg_json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = korvald::config::DecodeConfig(text);
  if (!cfg) {
    Check(!cfg.error().Message().empty());
    return 0;
  }
  const std::string once = korvald::config::EncodeConfig(*cfg);
  auto back = korvald::config::DecodeConfig(once);
  Check(back.has_value() && *back == *cfg);
  Check(korvald::config::EncodeConfig(*back) == once);
  return 0;
}
