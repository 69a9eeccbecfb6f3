/*
 * Checks the risk figures computed from return and value series: Sharpe and Sortino ratios,
 * volatility, step returns, maximum drawdown and yearly growth rate. Small tables hold values that
 * can be worked by hand, and longer generated series are compared with separate reference sums.
 * Much of the rest is about edges: a figure that cannot be computed comes back as an empty
 * optional, while a negative period count or an overflow is thrown as an error.
 */
#include "stelvo/trader_core/utils/risk.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace stelvo::trader_core::utils::risk;
using ::testing::HasSubstr;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ratios are rounded to 4 decimals, so expected values compare exactly.
struct RatioCase {
  std::string name;
  std::vector<double> returns;
  double risk_free_rate;
  int periods;
  // nullopt means that no ratio may be returned, which is not the same as a ratio of 0.
  std::optional<double> want;
};

void expect_ratio(const std::optional<double>& got, const std::optional<double>& want) {
  // A fatal failure leaves this helper, so an empty optional is not dereferenced below.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    EXPECT_DOUBLE_EQ(*got, *want);
  }
}

TEST(SharpeRatio, WorkedValuesAndGaps) {
  // The first case by hand: the mean 0.02 * 252 is 5.04, the sample deviation 0.0141421 *
  // sqrt(252) is 0.224499, and the quotient is 22.4499. The rate of 0.05 comes off the yearly mean
  // as it is: (2.205 - 0.05) / 0.208747 gives 10.3235.
  const std::vector<RatioCase> cases = {
      {"two returns", {0.01, 0.03}, 0.0, 252, 22.4499},
      {"four returns", {0.01, 0.02, -0.01, 0.015}, 0.0, 252, 10.5631},
      {"annual rate subtracted unchanged", {0.01, 0.02, -0.01, 0.015}, 0.05, 252, 10.3235},
      {"zero deviation", {0.01, 0.01, 0.01}, 0.0, 252, std::nullopt},
      {"single return", {0.01}, 0.0, 252, std::nullopt},
      {"empty", {}, 0.0, 252, std::nullopt},
      {"no periods", {0.01, 0.03}, 0.0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ratio(calculate_sharpe_ratio(c.returns, c.risk_free_rate, c.periods), c.want);
  }
}

TEST(SortinoRatio, WorkedValuesAndGaps) {
  // In the first case the mean of all four returns gives -0.0025 * 252 = -0.63, and the losses
  // -0.01 and -0.03 alone give the deviation 0.224499, hence -2.8062. One loss is too few for a
  // sample deviation, and equal losses have a deviation of zero.
  const std::vector<RatioCase> cases = {
      {"two losing periods", {0.01, 0.02, -0.01, -0.03}, 0.0, 252, -2.8062},
      {"one return below the rate", {0.01, -0.02, 0.03}, 0.0, 252, std::nullopt},
      {"equal losses have no deviation", {0.01, -0.02, -0.02}, 0.0, 252, std::nullopt},
      {"single return", {-0.01}, 0.0, 252, std::nullopt},
      {"no periods", {0.01, 0.02, -0.01, -0.03}, 0.0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ratio(calculate_sortino_ratio(c.returns, c.risk_free_rate, c.periods), c.want);
  }
}

TEST(SortinoRatio, RateIsComparedWithPerPeriodReturnsUnchanged) {
  // With a rate of 0.015 the 0.01 returns count as downside too; the deviation is
  // taken around the downside mean, not around zero or the rate.
  const std::vector<double> r = {0.01, 0.02, 0.01, -0.01};
  const double down_mean = (0.01 + 0.01 - 0.01) / 3.0;
  const double ss = 2 * std::pow(0.01 - down_mean, 2) + std::pow(-0.01 - down_mean, 2);
  // 0.0075 is the mean of all four returns, not only the low ones. The sum of squares is divided
  // by 2 because three returns lie below the rate.
  const double want = ((0.0075 * 252) - 0.015) / (std::sqrt(ss / 2.0) * std::sqrt(252.0));
  ASSERT_TRUE(calculate_sortino_ratio(r, 0.015).has_value());
  // The result is rounded to 4 decimals, so it may be off by half a unit of the last one.
  EXPECT_NEAR(*calculate_sortino_ratio(r, 0.015), want, 5e-5);
}

// Unlike the ratios, volatility divides by nothing, so equal returns or a period count of 0 give a
// real 0.0. Only a series too short for a sample deviation gives no value.
TEST(Volatility, AnnualisedSampleDeviation) {
  expect_ratio(calculate_volatility(std::vector<double>{0.01, 0.03}), 0.2245);
  expect_ratio(calculate_volatility(std::vector<double>{0.02, 0.02, 0.02}), 0.0);
  expect_ratio(calculate_volatility(std::vector<double>{0.01, 0.03}, 0), 0.0);
  expect_ratio(calculate_volatility(std::vector<double>{0.01}), std::nullopt);
}

// Zero periods is a valid question with no ratio as its answer; a count below zero is an error,
// and the message must show it.
TEST(RiskRatios, NegativePeriodCountIsRefused) {
  const std::vector<double> r = {0.01, 0.03};
  try {
    calculate_sharpe_ratio(r, 0.0, -1);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("-1"));
  }
  EXPECT_THROW(calculate_sortino_ratio(r, 0.0, -252), std::invalid_argument);
  EXPECT_THROW(calculate_volatility(r, -252), std::invalid_argument);
}

TEST(RiskRatios, LongSeriesMatchesCarefulReference) {
  // A long series with a large common offset: a naive running sum drifts, the
  // result here must agree with a compensated (Kahan) reference.
  std::vector<double> r(1'000'003);
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = 0.0005 + 0.01 * std::sin(static_cast<double>(i) * 0.7) + 0.001 * (i % 7);
  }
  // Kahan summation: c keeps the low digits lost when a small y is added to a large s, and the
  // next term is corrected by it. The steps must keep this order, since regrouped as plain algebra
  // c would be zero.
  auto kahan = [](auto&& f, const std::vector<double>& xs) {
    double s = 0.0, c = 0.0;
    for (double x : xs) {
      const double y = f(x) - c;
      const double t = s + y;
      c = (t - s) - y;
      s = t;
    }
    return s;
  };
  const double n = static_cast<double>(r.size());
  const double mean = kahan([](double x) { return x; }, r) / n;
  // A second pass around the finished mean, divided by n - 1 for a sample.
  const double var =
      kahan([mean](double x) { return (x - mean) * (x - mean); }, r) / (n - 1.0);
  const double sharpe = mean * 252 / (std::sqrt(var) * std::sqrt(252.0));
  EXPECT_NEAR(*calculate_sharpe_ratio(r), sharpe, 1e-4);
  EXPECT_NEAR(*calculate_volatility(r), std::sqrt(var) * std::sqrt(252.0), 1e-4);
}

TEST(RiskRatios, EveryElementCountsAtBlockEdges) {
  // Sizes around the summation's lane, block and split boundaries, against a plain
  // long-double reference: a dropped or doubled element moves the ratios visibly.
  for (std::size_t n : {2, 3, 5, 7, 8, 9, 15, 16, 17, 127, 128, 129, 130, 255, 256, 257, 1001}) {
    SCOPED_TRACE(n);
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The sine gives both signs, so most lengths also have losses for the Sortino check.
      r[i] = 0.02 * std::sin(static_cast<double>(i) * 1.3 + 0.4) + 0.003;
    }
    long double sum = 0, down_sum = 0;
    std::size_t down_n = 0;
    for (double x : r) {
      sum += x;
      if (x < 0) {
        down_sum += x;
        ++down_n;
      }
    }
    // Without losses down_mean is 0 / 0, but it is used only for elements below zero, of which
    // there are then none.
    const long double mean = sum / n, down_mean = down_sum / down_n;
    long double ss = 0, down_ss = 0;
    for (double x : r) {
      ss += (x - mean) * (x - mean);
      if (x < 0) down_ss += (x - down_mean) * (x - down_mean);
    }
    const double root = std::sqrt(252.0);
    const double sd = std::sqrt(static_cast<double>(ss / (n - 1)));
    EXPECT_NEAR(*calculate_volatility(r), sd * root, 6e-5);
    EXPECT_NEAR(*calculate_sharpe_ratio(r), static_cast<double>(mean) * 252 / (sd * root), 6e-5);
    // With fewer than two losses there is no Sortino ratio, and dereferencing the result would be
    // undefined.
    if (down_n >= 2) {
      const double dsd = std::sqrt(static_cast<double>(down_ss / (down_n - 1)));
      EXPECT_NEAR(*calculate_sortino_ratio(r), static_cast<double>(mean) * 252 / (dsd * root),
                  6e-5);
    }
  }
}

TEST(Returns, SkipsStepsFromNonPositiveValues) {
  struct Case {
    std::string name;
    std::vector<double> values;
    std::vector<double> want;
  };
  // A step counts only if it starts above zero. From 100 to -50 is (-50 - 100) / 100 = -1.5, but
  // the step from -50 back to 100 is left out, so the result can be shorter than the input by more
  // than one.
  const std::vector<Case> cases = {
      {"rise then fall", {100, 110, 99}, {0.1, -0.1}},
      {"zero start adds nothing", {0, 100, 110}, {0.1}},
      {"negative value adds nothing", {100, -50, 100}, {-1.5}},
      {"single value", {100}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = calculate_returns(c.values);
    // Must hold before the loop, which indexes both vectors by the length of the first.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15) << i;
  }
}

TEST(MaxDrawdown, WorkedExamples) {
  struct Case {
    std::string name;
    std::vector<double> values;
    DrawdownSummary want;
  };
  // Fields are fall, percentage, peak, trough, peak index and trough index. In the first case the
  // fall is 120 - 90 = 30, or 25% of 120, yet the peak reported is the series high of 130 at index
  // 3, after the trough. In the second, 400 beats 50 although 50% is more than 40%.
  const std::vector<Case> cases = {
      {"later high is the reported peak", {100, 120, 90, 130, 125}, {30, 25.0, 130, 90, 3, 2}},
      {"largest by value, not by percentage", {100, 50, 1000, 600}, {400, 40.0, 1000, 600, 2, 3}},
      {"empty", {}, {0.0, 0.0, 0.0, 0.0, 0, 0}},
      {"single value", {7.0}, {0.0, 0.0, 7.0, 7.0, 0, 0}},
      {"never falls", {100, 110, 120}, {0.0, 0.0, 120, 100, 2, 0}},
      {"non-positive peak has no percentage", {-10, -20, -5}, {10, 0.0, -5, -20, 2, 1}},
      {"equal highs keep the first", {100, 90, 100, 90}, {10, 10.0, 100, 90, 0, 1}},
      {"percentage rounded to 2 decimals", {300, 200}, {100, 33.33, 300, 200, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculate_max_drawdown(c.values), c.want);
  }
}

TEST(MaxDrawdown, JsonKeysInFixedOrder) {
  const auto j = calculate_max_drawdown(std::vector<double>{100, 120, 90, 130, 125}).to_json();
  // Compares the text, so key order counts, as does the form: amounts keep .0 and indexes are
  // plain integers.
  EXPECT_EQ(j.dump(),
            R"({"max_drawdown":30.0,"max_drawdown_pct":25.0,"peak_value":130.0,)"
            R"("trough_value":90.0,"peak_index":3,"trough_index":2})");
}

TEST(Cagr, GrowthRateAndGaps) {
  struct Case {
    std::string name;
    double initial, final_value;
    long long days;
    std::optional<double> want;
  };
  // Two years by hand: 1.21 to the power 365 / 730 is 1.1, so 10.0 percent. In the last case one
  // millionth to the power 365 is too small for a double and becomes 0, which reads as a loss of
  // 100 percent.
  const std::vector<Case> cases = {
      {"two years", 100, 121, 730, 10.0},
      {"one year", 100, 110, 365, 10.0},
      {"zero start", 0, 100, 365, std::nullopt},
      {"zero final", 100, 0, 365, std::nullopt},
      {"no days", 100, 100, 0, std::nullopt},
      {"negative days", 100, 110, -5, std::nullopt},
      {"factor below the double range", 1e6, 1.0, 1, -100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ratio(calculate_cagr(c.initial, c.final_value, c.days), c.want);
  }
}

TEST(Cagr, OverflowNamesTheInputs) {
  try {
    // 1000 to the power 365 is about 1e1095, beyond the largest double of about 1.8e308, so there
    // is no finite rate to return.
    calculate_cagr(1.0, 1000.0, 1);
    FAIL() << "expected std::overflow_error";
  } catch (const std::overflow_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("1000.0"));
    EXPECT_THAT(e.what(), HasSubstr("1 days"));
  }
}

TEST(RiskRatios, NaNReturnPropagatesInsteadOfVanishing) {
  const std::vector<double> r = {0.01, kNaN, 0.03};
  const auto s = calculate_sharpe_ratio(r);
  // A NaN must not be taken for a series without deviation, which would give an empty result and
  // hide the bad input.
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isnan(*s));
}

}  // namespace

namespace {

// Equal returns have no spread whatever their count or value, even where the mean
// of the series does not come out as exactly that value.
TEST(RiskRatios, ConstantSeriesHaveNoDeviationAtAnyLength) {
  for (const double value : {0.1, 0.01, -0.003, 1.0 / 3.0, 0.0004, 0.0}) {
    for (const std::size_t n : {2u, 3u, 7u, 10u, 129u, 1000u, 100'001u}) {
      SCOPED_TRACE(testing::Message() << n << " returns of " << value);
      const std::vector<double> same(n, value);
      // Compared exactly: a tiny deviation left over from rounding the mean would give a huge
      // ratio instead of none.
      EXPECT_EQ(calculate_sharpe_ratio(same), std::nullopt);
      EXPECT_EQ(calculate_volatility(same), std::optional<double>(0.0));
      // Losses equal among themselves, with gains beside them.
      std::vector<double> mixed;
      for (std::size_t i = 0; i < n; ++i) {
        // Taking off 0.001 keeps the losses below zero even for the value 0.0. A gain follows
        // every third loss, starting with the first, so the series as a whole does vary and only
        // its downside is constant.
        mixed.push_back(-std::abs(value) - 0.001);
        if (i % 3 == 0) mixed.push_back(0.02);
      }
      EXPECT_EQ(calculate_sortino_ratio(mixed), std::nullopt);
    }
  }
}

}  // namespace
