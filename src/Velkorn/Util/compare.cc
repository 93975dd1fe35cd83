#include "Velkorn/Util/compare.h"

#include <type_traits>
#include <variant>

namespace korvald::util {
namespace {

enum class Order { kLess, kEqual, kMore, kNone };

// The order of a against b when both are of the same comparable kind, else kNone.
Order Compare(const tamv_types::Value& a, const tamv_types::Value& b) {
  if (a.index() != b.index()) return Order::kNone;
  return std::visit(
      [&b](const auto& x) -> Order {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {  // integers, floats and bool
          const T& y = std::get<T>(b);
          if (x < y) return Order::kLess;
          if (y < x) return Order::kMore;
          if (x == y) return Order::kEqual;
          return Order::kNone;  // a NaN
        } else {
          return Order::kNone;
        }
      },
      a);
}

}  // namespace

bool Equal(const tamv_types::Value& a, const tamv_types::Value& b) {
  return Compare(a, b) == Order::kEqual;
}
bool Less(const tamv_types::Value& a, const tamv_types::Value& b) {
  return Compare(a, b) == Order::kLess;
}
bool More(const tamv_types::Value& a, const tamv_types::Value& b) {
  return Compare(a, b) == Order::kMore;
}

}  // namespace korvald::util
