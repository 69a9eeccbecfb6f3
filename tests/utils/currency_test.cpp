/*
 * Checks that the currency helpers round the stored binary value to two decimals, with exact
 * halves going to the even digit, and let non-finite amounts through.
 */
#include "stelvo/utils/currency.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cur = stelvo::utils::currency;

TEST(Currency, RoundsTheExactDoubleHalfToEven) {
  struct Case {
    double in, out;
    const char* why;
  } cases[] = {
      {2.675, 2.67, "double just below the half"},
      {1.005, 1.0, "double just below the half"},
      {99.995, 100.0, "double just above the half, carries into the integer part"},
      {0.125, 0.12, "exact half goes to the even digit"},
      {0.375, 0.38, "exact half goes to the even digit"},
      {1234.5678, 1234.57, "ordinary rounding up"},
      {-0.005, -0.01, "negative double just beyond the half"},
      {-2.675, -2.67, "negative mirror of 2.675"},
      {0.1 + 0.2, 0.3, "binary noise disappears"},
      {100.0, 100.0, "whole amount unchanged"},
      {1e-9, 0.0, "below half a paisa"},
      {123456789.125, 123456789.12, "exact half on a large amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cur::format_pkr(c.in), c.out) << "format_pkr(" << c.in << ")";
    EXPECT_EQ(cur::format_price(c.in), c.out);
    EXPECT_EQ(cur::format_balance(c.in), c.out);
  }
}

TEST(Currency, NonFiniteAmountsPassThrough) {
  // NaN compares unequal even to itself, so isnan is needed here.
  EXPECT_TRUE(std::isnan(cur::format_pkr(std::nan(""))));
  EXPECT_EQ(cur::format_pkr(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}
