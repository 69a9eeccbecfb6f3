// The technical-analysis library's two Wilder indicators and its population-deviation band,
// against hand-worked values; the other kinds are the shared kernels under their standard
// names.
#include "stelvo/ta.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace ta = stelvo::ta;

TEST(TechnicalAnalysis, WilderRsiSeedsWithTheSimpleMeanThenSmooths) {
  // Window 2: changes +1, -1, +2, +2 from row 1 on.
  const std::vector<double> close{10, 11, 10, 12, 14};
  std::vector<double> out(close.size());
  ta::rsi(close, 2, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_TRUE(std::isnan(out[1]));
  // Row 2: AG = (1 + 0) / 2, AL = (0 + 1) / 2 -> 50.
  EXPECT_DOUBLE_EQ(out[2], 50.0);
  // Row 3: AG = 0.5 + (2 - 0.5) / 2 = 1.25, AL = 0.5 + (0 - 0.5) / 2 = 0.25 -> 100 - 100 / 6.
  EXPECT_DOUBLE_EQ(out[3], 100.0 - 100.0 / 6.0);
  // Only gains: AL reaches 0 never again here, but a flat run with no loss gives 100.
  const std::vector<double> up{1, 2, 3, 4};
  std::vector<double> all_up(up.size());
  ta::rsi(up, 2, all_up);
  EXPECT_DOUBLE_EQ(all_up[3], 100.0);
}

TEST(TechnicalAnalysis, WilderAverageTrueRangeAndPopulationBand) {
  const std::vector<double> high{11, 12, 15, 13};
  const std::vector<double> low{9, 10, 12, 11};
  const std::vector<double> close{10, 11, 14, 12};
  std::vector<double> atr(4);
  ta::atr(high, low, close, 2, atr);
  // True ranges: 2, 2 (12-10 vs |12-10|, |10-10|), 4 (15-12, |15-11|), 3 (13-11, |13-14|,
  // |11-14|).
  EXPECT_TRUE(std::isnan(atr[0]));
  EXPECT_DOUBLE_EQ(atr[1], 2.0);
  EXPECT_DOUBLE_EQ(atr[2], 3.0);
  EXPECT_DOUBLE_EQ(atr[3], 3.0);
  std::vector<double> upper(4);
  ta::bollinger_upper(std::vector<double>{1, 3, 1, 3}, 2, 2.0, upper);
  // Mean 2, population deviation 1.
  EXPECT_DOUBLE_EQ(upper[1], 4.0);
  EXPECT_DOUBLE_EQ(upper[3], 4.0);
  EXPECT_EQ(ta::indicator_kinds().size(), 7u);
}
