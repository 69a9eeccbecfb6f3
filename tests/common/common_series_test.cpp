#include "stelvo/common/series.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expect_floats.hpp"

namespace se = stelvo::common::series;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

constexpr double NA = se::kMissing;
using Values = std::vector<double>;

// Equal values, with missing matching missing; names the row of a difference.
void expect_series(const Values& got, const Values& want, double tol = 1e-12) {
  stelvo::test::expect_floats_near(got, want, "", tol);
}

// A price walk with a missing value now and then, and flat stretches.
Values walk(std::size_t n, unsigned seed, double missing_rate) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> step(-1.0, 1.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  Values x(n);
  double p = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (coin(gen) > 0.1) p += step(gen);  // one row in ten repeats the previous price
    x[i] = coin(gen) < missing_rate ? NA : p;
  }
  return x;
}

// The window of rows i-n+1..i, or nothing when it is not full or holds a missing value.
bool full_window(const Values& x, std::size_t i, std::size_t n) {
  if (i + 1 < n) return false;
  for (std::size_t j = i + 1 - n; j <= i; ++j) {
    if (std::isnan(x[j])) return false;
  }
  return true;
}

// Each statistic computed afresh per window.
template <class F>
Values naive(const Values& x, std::size_t n, F f) {
  Values out(x.size(), NA);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (full_window(x, i, n)) out[i] = f(x.begin() + static_cast<long>(i + 1 - n), n);
  }
  return out;
}

double mean_of(Values::const_iterator b, std::size_t n) {
  double s = 0;
  for (std::size_t j = 0; j < n; ++j) s += b[j];
  return s / static_cast<double>(n);
}

double std_of(Values::const_iterator b, std::size_t n, int ddof) {
  const double m = mean_of(b, n);
  double s = 0;
  for (std::size_t j = 0; j < n; ++j) s += (b[j] - m) * (b[j] - m);
  return std::sqrt(s / (static_cast<double>(n) - ddof));
}

}  // namespace

TEST(Rolling, WindowStatisticsMatchAFreshComputationPerWindow) {
  // Long enough for the running sums to be summed afresh many times.
  for (double missing_rate : {0.0, 0.01, 0.2}) {
    const Values x = walk(5000, 7, missing_rate);
    for (std::size_t n : {1u, 2u, 3u, 14u, 20u, 64u}) {
      SCOPED_TRACE("window " + std::to_string(n) + ", missing " + std::to_string(missing_rate));
      expect_series(se::rolling_mean(x, n), naive(x, n, mean_of));
      expect_series(se::rolling_sum(x, n),
                    naive(x, n, [](auto b, std::size_t k) { return mean_of(b, k) * k; }), 1e-11);
      expect_series(se::rolling_max(x, n),
                    naive(x, n, [](auto b, std::size_t k) { return *std::max_element(b, b + k); }));
      expect_series(se::rolling_min(x, n),
                    naive(x, n, [](auto b, std::size_t k) { return *std::min_element(b, b + k); }));
      if (n > 1) {
        expect_series(se::rolling_std(x, n, 1),
                      naive(x, n, [](auto b, std::size_t k) { return std_of(b, k, 1); }), 1e-8);
      }
      expect_series(se::rolling_std(x, n, 0),
                    naive(x, n, [](auto b, std::size_t k) { return std_of(b, k, 0); }), 1e-8);
      const Values mean = se::rolling_mean(x, n);
      Values mad(x.size());
      se::rolling_mean_abs_dev(x, n, mean, mad);
      expect_series(mad, naive(x, n, [](auto b, std::size_t k) {
                      const double m = mean_of(b, k);
                      double s = 0;
                      for (std::size_t j = 0; j < k; ++j) s += std::fabs(b[j] - m);
                      return s / static_cast<double>(k);
                    }));
    }
  }
}

TEST(Rolling, WarmUpAndMissingValuesFollowTheWindow) {
  // Mean over 3: the first two rows and the three rows whose window holds the gap.
  expect_series(se::rolling_mean(Values{1, 2, 3, 4, 5}, 3), {NA, NA, 2, 3, 4});
  expect_series(se::rolling_mean(Values{1, 2, NA, 4, 5, 6, 7}, 3), {NA, NA, NA, NA, NA, 5, 6});
  expect_series(se::rolling_max(Values{1, 2, NA, 4, 5, 6, 7}, 2), {NA, 2, NA, NA, 5, 6, 7});
  expect_series(se::rolling_min(Values{NA, 3, 1, 2}, 2), {NA, NA, 1, 1});
  // A table shorter than the window has no value at all.
  expect_series(se::rolling_mean(Values{1, 2}, 3), {NA, NA});
  expect_series(se::rolling_mean(Values{}, 3), {});
  // A one-value window: the mean is the value, the sample deviation is undefined.
  expect_series(se::rolling_mean(Values{4, NA, 6}, 1), {4, NA, 6});
  expect_series(se::rolling_std(Values{4, 5, 6}, 1, 1), {NA, NA, NA});
  expect_series(se::rolling_std(Values{4, 5, 6}, 1, 0), {0, 0, 0});
}

TEST(Rolling, AWindowOfEqualValuesGivesExactlyThatMeanAndZeroDeviation) {
  // Awkward values first leave rounding in the running sums; the flat stretch must not
  // inherit it (a close equal to its average is neither above nor below it).
  Values x;
  for (int i = 0; i < 3000; ++i) x.push_back(0.1 * i + 1e6 * (i % 7 == 0));
  for (int i = 0; i < 30; ++i) x.push_back(100.3);
  const Values mean = se::rolling_mean(x, 20);
  const Values sd = se::rolling_std(x, 20, 1);
  const Values population = se::rolling_std(x, 20, 0);
  Values mad(x.size());
  se::rolling_mean_abs_dev(x, 20, mean, mad);
  for (std::size_t i = x.size() - 10; i < x.size(); ++i) {
    EXPECT_EQ(mean[i], 100.3) << "row " << i;
    EXPECT_EQ(sd[i], 0.0) << "row " << i;
    EXPECT_EQ(population[i], 0.0) << "row " << i;
    EXPECT_EQ(mad[i], 0.0) << "row " << i;
  }
  Values zeros(50, 0.0);
  zeros[3] = 1e9;
  EXPECT_EQ(se::rolling_mean(zeros, 5).back(), 0.0);
}

TEST(Rolling, ALongerTableKeepsTheValuesOfItsFirstRows) {
  const Values x = walk(3000, 3, 0.01);
  const Values prefix(x.begin(), x.begin() + 1500);
  const auto whole = se::rolling_std(x, 14, 1);
  const auto part = se::rolling_std(prefix, 14, 1);
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::isnan(part[i])) {
      EXPECT_TRUE(std::isnan(whole[i])) << "row " << i;
    } else {
      EXPECT_EQ(whole[i], part[i]) << "row " << i;
    }
  }
}

TEST(Rolling, RefusesAWindowBelowOneAndAnOutputOfAnotherLength) {
  EXPECT_THAT([] { se::rolling_mean(Values{1, 2}, 0); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("window must be at least 1, got 0.")));
  EXPECT_THAT([] { se::require_window(-3, "period"); },
              ThrowsMessage<std::invalid_argument>(HasSubstr("period must be at least 1, got -3.")));
  Values out(1);
  EXPECT_THROW(se::rolling_max(Values{1, 2}, 1, out), std::invalid_argument);
}

TEST(Ewm, StartsAtTheFirstValueAndWeightsGapsByTheirLength) {
  struct Case {
    std::string name;
    Values x;
    double alpha;
    Values want;
  } cases[] = {
      {"plain", {1, 2, 3}, 0.5, {1, 1.5, 2.25}},
      {"alpha 0.2", {1, 2, 3}, 0.2, {1, 1.2, 1.56}},
      {"leading missing", {NA, 4, 6}, 0.5, {NA, 4, 5}},
      {"one gap", {2, NA, 4}, 0.5, {2, 2, (0.25 * 2 + 0.5 * 4) / 0.75}},
      {"two gaps", {2, NA, NA, 4}, 0.5, {2, 2, 2, (0.125 * 2 + 0.5 * 4) / 0.625}},
      {"trailing missing", {2, 4, NA}, 0.5, {2, 3, 3}},
      {"alpha 1", {5, NA, 7, 1}, 1.0, {5, 5, 7, 1}},
      {"all missing", {NA, NA}, 0.5, {NA, NA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(se::ewm_mean(c.x, c.alpha), c.want);
  }
  // A value equal to the mean keeps it exactly, whatever (1 - a)*m + a*m would round to.
  const Values flat(200, 0.1 + 0.2);
  for (double v : se::ewm_mean(flat, 2.0 / 13.0)) EXPECT_EQ(v, 0.1 + 0.2);
}

TEST(Ewm, RefusesASmoothingFactorOutsideZeroToOne) {
  for (double alpha : {0.0, -0.5, 1.5, NA}) {
    EXPECT_THAT([&] { se::ewm_mean(Values{1}, alpha); },
                ThrowsMessage<std::invalid_argument>(HasSubstr("alpha must be in (0, 1]")));
  }
}

TEST(WilderMean, SeedsWithTheSimpleMeanThenSmooths) {
  expect_series(se::wilder_mean(Values{NA, 1, 2, 3, 6, NA, 9}, 3),
                {NA, NA, NA, 2, 2 + 4.0 / 3, 2 + 4.0 / 3, 2 + 4.0 / 3 + (9 - 2 - 4.0 / 3) / 3});
  // A gap inside the seed window restarts it.
  expect_series(se::wilder_mean(Values{1, NA, 2, 4}, 2), {NA, NA, NA, 3});
}

TEST(ColumnSteps, DiffShiftPercentChangeAndRunningSum) {
  const Values x{2, 4, NA, 5, 10};
  Values out(x.size());
  se::diff(x, 1, out);
  expect_series(out, {NA, 2, NA, NA, 5});
  se::shift(x, 2, out);
  expect_series(out, {NA, NA, 2, 4, NA});
  se::pct_change(x, 1, out);
  expect_series(out, {NA, 1, NA, NA, 1});
  se::cumsum(x, out);
  expect_series(out, {2, 6, NA, 11, 21});
}
