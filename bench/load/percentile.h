// The q-quantile (0 < q <= 1) of a sample by the nearest-rank rule; 0 for an empty sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvald::load {

inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(k == 0 ? 0 : k - 1, v.size() - 1)];
}

}  // namespace korvald::load
