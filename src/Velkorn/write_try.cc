#include <optional>

#include "Velkorn/velkorn.h"

namespace korvald::velkorn {

std::optional<cust_error::Status> Velkorn::TryAdd(int64_t, int64_t, const tamv_types::Value&,
                                                  std::span<const uint8_t, 4>) {
  return std::nullopt;  // every row takes the blocking road for now
}

}  // namespace korvald::velkorn
