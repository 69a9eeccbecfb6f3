// The input of the indicator yardstick, shared by the indicator benchmarks: 1,000,000 bars
// with p[0] = 100, p[i] = p[i-1] * (1 + sin(i * 0.37) * 0.005), serving as open, high,
// low, close and volume; and three output columns of that length.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace stelvo::bench {

inline constexpr std::size_t kBars = 1'000'000;

inline const std::vector<double>& prices() {
  static const std::vector<double> x = [] {
    std::vector<double> v(kBars);
    double p = 100;
    for (std::size_t i = 0; i < kBars; ++i) {
      if (i > 0) p *= 1 + std::sin(static_cast<double>(i) * 0.37) * 0.005;
      v[i] = p;
    }
    return v;
  }();
  return x;
}

struct Outputs {
  std::vector<double> a = std::vector<double>(kBars);
  std::vector<double> b = std::vector<double>(kBars);
  std::vector<double> c = std::vector<double>(kBars);
};

}  // namespace stelvo::bench
